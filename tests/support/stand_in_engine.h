#pragma once

// The stand-in engine of the suites (tests/support/stand_in_engine.py, which
// says what it answers), and the files through which tests steer it and see
// what it was asked: behaviour.json (read afresh for every request) and
// calls.jsonl (one {"method", "params"} line per request, in arrival order),
// both in the engine's state folder.

#include "base/files.h"
#include "base/json.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace kelpa {

// The script, run in place of the interpreter with `<state folder>/worker.py`,
// or copied into an engine folder as worker.py.
inline fs::path stand_in_engine_script() { return KELPA_STAND_IN_ENGINE; }

struct EngineCall {
    std::string method;
    Json params;
};

inline void write_engine_behaviour(const fs::path& state_dir, const Json& behaviour)
{
    if (!write_file(state_dir / "behaviour.json", behaviour.dump()))
        std::abort();
}

inline std::vector<EngineCall> read_engine_calls(const fs::path& state_dir)
{
    std::vector<EngineCall> calls;
    auto text = read_file(state_dir / "calls.jsonl");
    if (!text)
        return calls;
    size_t start = 0;
    while (start < text->size()) {
        size_t end = text->find('\n', start);
        if (end == std::string::npos)
            end = text->size();
        auto line = Json::parse(text->substr(start, end - start));
        calls.push_back({ line["method"].get<std::string>(), line["params"] });
        start = end + 1;
    }
    return calls;
}

} // namespace kelpa
