// String lists, string maps and trimming. Lists and maps hold their own copies
// of every string they are given.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

// Gives C callers two containers and an in-place trimmer. A list is a calloc'ed block with a
// growing pointer array, while a map is a C++ object searched linearly, so each must go back to
// its own free function. Calls that build or change something record an error code when they fail;
// the lookups just return null. Nothing here locks, so threads sharing a container must serialize
// their calls.
struct VLIBCSzHash {
    std::vector<std::pair<std::string, std::string>> entries; // kept in insertion order
};

extern "C" {

VLIBCSzList *VLIBCSzListAlloc(int slots)
{
    if (slots < 0) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    auto *list = static_cast<VLIBCSzList *>(std::calloc(1, sizeof(VLIBCSzList)));
    if (list == nullptr) {
        VEXO_SET_ERROR(ERR_NO_MEMORY);
        return nullptr;
    }
    if (slots > 0) {
        list->items = static_cast<char **>(std::calloc(static_cast<size_t>(slots), sizeof(char *)));
        if (list->items == nullptr) {
            std::free(list);
            VEXO_SET_ERROR(ERR_NO_MEMORY);
            return nullptr;
        }
    }
    list->capacity = slots;
    return list;
}

void VLIBCSzListFree(VLIBCSzList *list)
{
    if (list == nullptr)
        return;
    for (int i = 0; i < list->count; i++)
        std::free(list->items[i]);
    std::free(list->items);
    std::free(list);
}

// The pointer stays the list's own and lasts until the list is freed: growth moves the pointer
// array, not the strings.
const char *VLIBCSzListGet(const VLIBCSzList *list, int index)
{
    if (list == nullptr || index < 0 || index >= list->count)
        return nullptr;
    return list->items[index];
}

int VLIBCSzListPush(VLIBCSzList **plist, const char *text)
{
    if (plist == nullptr || text == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // A caller may start from a null list. If copying the text fails later, the new empty list
    // stays in *plist and still has to be freed.
    if (*plist == nullptr) {
        *plist = VLIBCSzListAlloc(4);
        if (*plist == nullptr)
            return -1;
    }
    VLIBCSzList *list = *plist;
    if (list->count == list->capacity) {
        // A list allocated with 0 slots grows to 4, then 8, then 16.
        int grown = list->capacity > 0 ? list->capacity * 2 : 4;
        // The result goes into a separate variable because a failed realloc leaves the old array
        // valid and still owned by the list.
        auto *items = static_cast<char **>(std::realloc(list->items, static_cast<size_t>(grown) * sizeof(char *)));
        if (items == nullptr) {
            VEXO_SET_ERROR(ERR_NO_MEMORY);
            return -1;
        }
        list->items = items;
        list->capacity = grown;
    }
    char *copy = strdup(text);
    if (copy == nullptr) {
        VEXO_SET_ERROR(ERR_NO_MEMORY);
        return -1;
    }
    list->items[list->count++] = copy;
    return 0;
}

VLIBCSzHash *VLIBCSzHashAlloc(int sizeHint)
{
    try {
        auto hash = std::make_unique<VLIBCSzHash>();
        // The hint only reserves room: 1000 reserves 64 entries, and the vector grows past that as
        // needed.
        if (sizeHint > 0)
            hash->entries.reserve(static_cast<size_t>(sizeHint < 64 ? sizeHint : 64));
        return hash.release();
    } catch (const std::bad_alloc &) {
        VEXO_SET_ERROR(ERR_NO_MEMORY);
        return nullptr;
    }
}

int VLIBCSzHashSetValue(VLIBCSzHash **phash, const char *key, const char *value)
{
    if (phash == nullptr || *phash == nullptr || key == nullptr || value == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    try {
        for (auto &e : (*phash)->entries) {
            // Overwriting keeps the key's place: setting a, b, then a again still lists a first.
            if (e.first == key) {
                e.second = value;
                return 0;
            }
        }
        (*phash)->entries.emplace_back(key, value);
        return 0;
    } catch (const std::bad_alloc &) {
        VEXO_SET_ERROR(ERR_NO_MEMORY);
        return -1;
    }
}

// The pointer may dangle after a later set, which can rewrite the value or move the entries.
const char *VLIBCSzHashGetValue(const VLIBCSzHash *hash, const char *key)
{
    if (hash == nullptr || key == nullptr)
        return nullptr;
    for (const auto &e : hash->entries)
        if (e.first == key)
            return e.second.c_str();
    return nullptr;
}

void VLIBCSzHashFree(VLIBCSzHash *hash) { delete hash; }

int VLIBCStrTrimSpace(char *text, int /*flags*/)
{
    if (text == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    size_t len = std::strlen(text);
    size_t b = 0;
    while (b < len && std::isspace(static_cast<unsigned char>(text[b])))
        b++;
    size_t e = len;
    // Stopping at b makes all-blank text empty. For "  ab ", b is 2 and e is 4, so two bytes move
    // to the front.
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])))
        e--;
    std::memmove(text, text + b, e - b);
    text[e - b] = '\0';
    return 0;
}

} // extern "C"

// Entries of a map in insertion order, for the notification writer.
const std::vector<std::pair<std::string, std::string>> &vexocore_hash_entries(const VLIBCSzHash *hash)
{
    // Refers to the map's own vector, so hash must be non-null and outlive the use.
    return hash->entries;
}
