// Runs every file of the given corpus directories (or single files) through the
// fuzz entry point once, so the targets keep building and their seeds keep passing
// without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static int RunFile(const std::filesystem::path &path)
{
   std::ifstream in(path, std::ios::binary);
   if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
   }
   std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
   LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
   return 0;
}

int main(int argc, char **argv)
{
   int runs = 0;
   for (int i = 1; i < argc; i++) {
      std::filesystem::path arg(argv[i]);
      if (std::filesystem::is_directory(arg)) {
         for (const auto &entry : std::filesystem::directory_iterator(arg)) {
            if (entry.is_regular_file()) {
               if (RunFile(entry.path()) != 0) {
                  return 1;
               }
               runs++;
            }
         }
      } else if (RunFile(arg) != 0) {
         return 1;
      }
      else {
         runs++;
      }
   }
   if (runs == 0) {
      std::fprintf(stderr, "no seeds found\n");
      return 1;
   }
   std::printf("replayed %d seeds\n", runs);
   return 0;
}
