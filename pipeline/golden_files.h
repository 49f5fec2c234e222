// The walker's golden files (pipeline/testdata), compiled into the test by
// CMake so that both builds read them alike, whatever the file system.
#pragma once

#include <string_view>
#include <vector>

namespace pm::pipeline::testing {

struct GoldenFile {
  std::string_view name;  // file name in testdata/
  std::string_view bytes;
};

const std::vector<GoldenFile>& GoldenFiles();

}  // namespace pm::pipeline::testing
