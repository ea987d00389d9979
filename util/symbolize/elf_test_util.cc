/*
 * Test helpers that write image bytes to a file in a fresh temporary directory and compress data
 * with zlib at level 6 or zstd at level 3.
 */
#include "util/symbolize/elf_test_util.h"

#include <zlib.h>
#include <zstd.h>

#include <fstream>

#include "base/child_process_test_util.h"

namespace elf_testing {

std::string WriteTempFile(const std::string& stem, const std::string& bytes) {
  const std::string path = base_testing::MakeTempDir(stem) + "/image";
  std::ofstream(path, std::ios::binary).write(bytes.data(), bytes.size());
  return path;
}

std::string ZlibCompress(const std::string& data) {
  // compressBound gives the worst-case output size, so the buffer always fits.
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(data.data()), data.size(), 6);
  // compress2 has replaced size with the bytes actually written.
  out.resize(size);
  return out;
}

std::string ZstdCompress(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  // A zstd error yields an empty string.
  out.resize(ZSTD_isError(size) ? 0 : size);
  return out;
}

}  // namespace elf_testing
