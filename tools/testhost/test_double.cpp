/*
 * Holds scripted answers and a log of requests, both guarded by one mutex. Incoming JSON is
 * checked item by item and turned into answers, which wait in a separate first-in, first-out queue
 * per kind until they are taken. Requests are logged independently of the answers, and a reset
 * empties both.
 */
#include "test_double.h"

#include <fmt/format.h>
#include <utility>
#include <vector>

namespace kelpa::testhost {

namespace {

bool takes_queued_answers(std::string_view kind)
{
    return kind == "dialog.open" || kind == "dialog.save" || kind == "dialog.confirm";
}

std::string not_queued_problem(std::string_view kind)
{
    return fmt::format("answers are queued for \"dialog.open\", \"dialog.save\", \"dialog.confirm\" and "
                       "\"files.takeOpened\", not \"{}\"",
        kind);
}

// The result a queued answer of `kind` may carry.
std::optional<std::string> queued_result_problem(std::string_view kind, const Json& result)
{
    if (kind == "dialog.open") {
        // An empty list passes, since no element can turn `paths` false.
        bool paths = result.is_array();
        if (paths) {
            for (auto const& path : result)
                paths = paths && path.is_string();
        }
        if (result.is_null() || result.is_string() || paths)
            return std::nullopt;
        return std::string("a \"dialog.open\" answer is null, a path or a list of paths");
    }
    if (kind == "dialog.save") {
        if (result.is_null() || result.is_string())
            return std::nullopt;
        return std::string("a \"dialog.save\" answer is null or a path");
    }
    if (kind == "dialog.confirm") {
        if (result.is_boolean())
            return std::nullopt;
        return std::string("a \"dialog.confirm\" answer is true or false");
    }
    if (kind == "files.takeOpened") {
        bool paths = result.is_array();
        // For a non-array `paths` starts false and the && keeps it false, whatever the loop
        // visits.
        for (auto const& path : result)
            paths = paths && path.is_string();
        if (paths)
            return std::nullopt;
        return std::string("a \"files.takeOpened\" answer is a list of paths");
    }
    return not_queued_problem(kind);
}

Result<TestDouble::Answer> read_queued_answer(const Json& item)
{
    if (!item.is_object() || !item.contains("kind") || !item["kind"].is_string())
        return fail(std::string("an answer is an object {\"kind\": ..., \"result\": ...} or {\"kind\": ..., \"error\": ...}"));
    auto kind = item["kind"].get<std::string>();
    // Only the key's presence counts, so {"kind": "dialog.save", "result": null} has a result and
    // passes as a null answer.
    bool has_result = item.contains("result");
    bool has_error = item.contains("error");
    // Equal flags mean both keys or neither are there; either way the answer would be ambiguous.
    if (has_result == has_error)
        return fail(fmt::format("an answer for \"{}\" holds either `result` or `error`", kind));
    if (has_error) {
        if (!item["error"].is_string())
            return fail(fmt::format("the `error` of an answer for \"{}\" must be a text", kind));
        if (!takes_queued_answers(kind))
            return fail(not_queued_problem(kind));
        return TestDouble::Answer { .ok = false, .result = nullptr, .error = item["error"].get<std::string>() };
    }
    if (auto problem = queued_result_problem(kind, item["result"]))
        return fail(*problem);
    return TestDouble::Answer { .ok = true, .result = item["result"], .error = {} };
}

} // namespace

Result<void> TestDouble::queue(const Json& body)
{
    // Answers are collected here first, so a bad third item returns before the first two reach
    // `m_answers`.
    std::vector<std::pair<std::string, Answer>> answers;
    // A single object becomes a list of one; an empty list queues nothing and succeeds.
    Json items = body.is_array() ? body : Json::array({ body });
    for (auto const& item : items) {
        auto answer = read_queued_answer(item);
        if (!answer.ok())
            return fail(std::move(answer).error());
        answers.emplace_back(item["kind"].get<std::string>(), std::move(answer).value());
    }
    // One lock spans the whole batch, so a concurrent take() can't see half of it.
    std::lock_guard lock(m_mutex);
    for (auto& [kind, answer] : answers)
        m_answers[kind].push_back(std::move(answer));
    return {};
}

std::optional<TestDouble::Answer> TestDouble::take(std::string_view kind)
{
    std::lock_guard lock(m_mutex);
    auto it = m_answers.find(kind);
    // take() leaves an emptied queue in the map, so a known kind may still have nothing to give.
    if (it == m_answers.end() || it->second.empty())
        return std::nullopt;
    // The move must precede pop_front(), which destroys the element.
    Answer answer = std::move(it->second.front());
    it->second.pop_front();
    return answer;
}

void TestDouble::record(Json request)
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(request));
}

Json TestDouble::calls() const
{
    std::lock_guard lock(m_mutex);
    // The copy is made while the lock is still held, so later record() calls don't alter it.
    return m_calls;
}

void TestDouble::reset()
{
    std::lock_guard lock(m_mutex);
    m_answers.clear();
    // A fresh array keeps calls() returning a list, not null, after a reset.
    m_calls = Json::array();
}

} // namespace kelpa::testhost
