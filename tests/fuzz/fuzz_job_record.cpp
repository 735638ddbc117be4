// The job record reader: a record that reads is written back (both styles) to
// a text that reads as the same record and writes out the same again.

#include "fuzz_check.h"
#include "jobs/job_record.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace kelpa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = parse_job_record(text);
    if (!record.ok())
        return 0;
    for (auto style : { JsonStyle::Pretty, JsonStyle::Compact }) {
        auto written = job_record_to_json(*record, style);
        auto again = parse_job_record(written);
        FUZZ_EXPECT(again.ok());
        FUZZ_EXPECT(job_record_to_json(*again, style) == written);
    }
    (void)job_summary_to_json(job_summary(*record));
    return 0;
}
