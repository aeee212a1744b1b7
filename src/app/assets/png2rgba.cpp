// Build-time tool: decodes a PNG into raw RGBA so the program embeds pixels, not a file.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "util/png/png.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s input.png output.rgba\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto image = quillet::png::decode(bytes);
  if (!image) {
    std::fprintf(stderr, "%s: %s\n", argv[1], image.error().message.c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(image->rgba.data()), static_cast<std::streamsize>(image->rgba.size()));
  return out ? 0 : 1;
}
