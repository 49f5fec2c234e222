// res.dll of the reference host kit on Windows holds only its string table
// (pelmora.rc or quiltra.rc); this file gives the linker a module to build.
extern "C" {
int pm_res_module_marker = 0;
}
