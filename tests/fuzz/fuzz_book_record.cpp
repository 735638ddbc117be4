// The book record reader: a record that reads is written back to a text that
// reads as the same record.

#include "books/books.h"
#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace kelpa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = book_record_from_json(text);
    if (!record.ok())
        return 0;
    auto written = book_record_to_json(*record);
    auto again = book_record_from_json(written);
    FUZZ_EXPECT(again.ok());
    FUZZ_EXPECT(*again == *record);
    return 0;
}
