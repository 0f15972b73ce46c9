// Both address conversions over arbitrary text and sizes: they never write
// past the size given, and the standard form of the present form equals the
// standard form of the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vexoautoblock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // First byte picks the buffer size (40..103), the rest is the text.
    int bufsize = 40 + data[0] % 64;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.c_str(); // up to the first NUL

    char guard = static_cast<char>(0xA5);
    std::string present(static_cast<size_t>(bufsize) + 16, guard);
    std::string standard(static_cast<size_t>(bufsize) + 16, guard);
    int rp = VEXOAutoBlockIPToPresentFormat(text.c_str(), present.data(), bufsize);
    int rs = VEXOAutoBlockIPToStandardFormat(text.c_str(), standard.data(), bufsize);
    for (size_t i = static_cast<size_t>(bufsize); i < present.size(); i++)
        if (present[i] != guard || standard[i] != guard)
            abort(); // wrote past the size given
    if (bufsize < 46 && (rp == 0 || rs == 0))
        abort();
    if (rp == 0) {
        if (std::strlen(present.c_str()) > 45)
            abort();
        char again[46];
        if (VEXOAutoBlockIPToStandardFormat(present.c_str(), again, sizeof again) != 0)
            abort(); // a present form is always an address
        if (rs == 0 && std::strcmp(again, standard.c_str()) != 0)
            abort();
    }
    if (rs == 0 && std::strlen(standard.c_str()) != 39)
        abort();
    return 0;
}
