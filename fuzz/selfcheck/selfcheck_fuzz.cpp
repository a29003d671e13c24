// Not a target of the product: a deliberate crash behind nested comparisons, to show that the
// coverage shim guides libFuzzer. Each matching byte opens one more branch, so only coverage
// feedback finds the crash within seconds; the 32-bit word at the end is found through the
// comparison hooks. See README.md for how it is run.
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  if (data[0] == 'v' && data[1] == 'a') {
    if (data[2] == 'n' && data[3] == 't') {
      if (data[4] == 'r' && data[5] == 'e') {
        if (data[6] == 'l' && data[7] == '!') {
          uint32_t word;
          std::memcpy(&word, data + 8, sizeof word);
          if (word == 0x5EEDF00Du) std::abort();
        }
      }
    }
  }
  return 0;
}
