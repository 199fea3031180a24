#include "host.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace hosttest {

TempDir::TempDir() {
  char tmpl[] = "/tmp/cardv-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

Cmd run(const std::string& cmd) {
  Cmd r{0, {}};
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return {-1, "popen failed"};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  const int st = pclose(f);
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::vector<uint8_t> read_file(const std::string& path) {
  // One read of the whole file: the host tools read streams of minutes.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return {};
  const std::streamoff size = f.tellg();
  if (size <= 0) {  // not a plain file (a pipe): byte by byte
    f.clear();
    f.seekg(0);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  std::vector<uint8_t> data(static_cast<size_t>(size));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(data.data()), size);
  data.resize(static_cast<size_t>(f.gcount()));
  return data;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

std::string pillow_python() {
  return run("/usr/bin/python3 -c 'import PIL' 2>/dev/null").rc == 0 ? "/usr/bin/python3"
                                                                     : "python3";
}

}  // namespace hosttest
