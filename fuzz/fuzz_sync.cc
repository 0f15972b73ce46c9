// The fleet daemon's parsers of outside input over arbitrary bytes: its
// settings file, and the key and value of an entry read from the store. An
// accepted value is within the documented bounds, and what is accepted
// survives encoding and parsing again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remote_entry.h"
#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    vexosync::Settings settings;
    if (vexosync::parse_settings(text, "fuzz", settings).empty() &&
        (settings.endpoints.empty() || !vexosync::safe_component(settings.site) ||
         !vexosync::safe_component(settings.node) || settings.maxApplyPerMinute < 1))
        abort();

    // Every entry taken has one published form, which is taken too.
    if (vexosync::check_entry(text) == nullptr && (vexosync::canonical_entry(text).empty() ||
                                                   vexosync::check_entry(vexosync::canonical_entry(text)) != nullptr))
        abort();
    const int64_t now = 1800000000;
    vexosync::EntryValue v;
    if (vexosync::check_value(text, now, v) == nullptr) {
        if ((v.expires != 0 && (v.expires <= now || v.expires > now + vexosync::kMaxAheadSeconds)) ||
            text.size() > vexosync::kMaxValueBytes)
            abort();
        vexosync::EntryValue again;
        if (vexosync::check_value(vexosync::encode_value({v.expires, v.recorded, {}}), now, again) != nullptr ||
            again.expires != v.expires || again.recorded != v.recorded)
            abort();
    }
    return 0;
}
