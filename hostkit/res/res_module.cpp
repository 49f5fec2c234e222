// res.dll of the reference host kit on Windows holds only its string table
// (pelmora.rc or quiltra.rc) and exports nothing; this file gives the linker
// a module to build.
