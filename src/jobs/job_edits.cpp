/*
 * Replaces a job's text by hand at three levels: the whole job, one page, or one block. The save
 * functions check the length, make the change through the store and turn the record or the error
 * into a string; for pages and blocks the set functions do the middle step and answer a JobError.
 * Changes flow upwards: a block edit rewrites its page's text from the blocks, and both page and
 * block edits end with rebuild_job_text.
 */
#include "jobs/jobs.h"

namespace kelpa {

namespace {

// The page an edit applies to: the first with that number.
PageResult* find_page(JobRecord& record, uint32_t index)
{
    for (auto& page : record.pages) {
        if (page.index == index)
            return &page;
    }
    return nullptr;
}

bool is_block_with_id(const Json& element, std::string_view block)
{
    if (!element.is_object())
        return false;
    auto id = element.find("id");
    // Ids match as strings only: the number 3 is not the block "3".
    return id != element.end() && id->is_string() && id->get_ref<const std::string&>() == block;
}

bool has_block(const Json& lines, std::string_view block)
{
    if (!lines.is_array())
        return false;
    for (auto const& element : lines) {
        if (is_block_with_id(element, block))
            return true;
    }
    return false;
}

// The checks every page or block edit makes, under the store's mutex so that
// nothing (the worker taking the job, a retry) slips in between check and change.
Result<void, JobError> check_editable(const JobRecord& record, std::string_view owner)
{
    // Ownership comes first, so another user's job is answered as forbidden whether it runs or
    // not.
    if (record.owner != owner)
        return Failure(JobError::forbidden());
    if (record.state == JobState::Running)
        return Failure(JobError::running(JobError::Refused::Edit));
    return {};
}

} // namespace

Result<JobRecord, JobError> set_page_text(JobStore& store, std::string_view owner, std::string_view id, uint32_t page,
    std::string_view text)
{
    return try_update_job(store, id, [&](JobRecord& record) -> Result<void, JobError> {
        TRY_VOID(check_editable(record, owner));
        PageResult* target = find_page(record, page);
        if (!target)
            return Failure(JobError::page_not_found(page));
        // Saving the same text again leaves the flag as it was. The flag matters later:
        // requeue_job with EditedPages::Keep marks such a page done instead of recognising it
        // again.
        if (target->text != text)
            target->edited = true;
        target->text = std::string(text);
        rebuild_job_text(record);
        return {};
    });
}

Result<JobRecord, JobError> set_block_text(JobStore& store, std::string_view owner, std::string_view id, uint32_t page,
    std::string_view block, std::string_view text)
{
    return try_update_job(store, id, [&](JobRecord& record) -> Result<void, JobError> {
        TRY_VOID(check_editable(record, owner));
        // Stricter than a page edit: a queued or cancelled job passes check_editable but is
        // refused here.
        if (record.state != JobState::Done)
            return Failure(JobError::storage("任务尚未完成，无法编辑"));
        PageResult* target = find_page(record, page);
        if (!target)
            return Failure(JobError::page_not_found(page));
        // Checked before the loop, so an unknown id is an error with nothing changed, and the loop
        // only ever walks an array.
        if (!has_block(target->lines, block))
            return Failure(JobError::block_not_found(page));
        // Every block with that id takes the text, not only the first.
        for (auto& element : target->lines) {
            if (!is_block_with_id(element, block))
                continue;
            auto old = element.find("text");
            // A missing or non-string "text" counts as different: the block {"id": "b1"} gains the
            // text and marks the page edited.
            bool same = old != element.end() && old->is_string() && old->get_ref<const std::string&>() == text;
            if (!same) {
                element["text"] = std::string(text);
                target->edited = true;
            }
        }
        // Done even when no block changed, so text typed for the page through set_page_text gives
        // way to the joined blocks.
        target->text = join_block_texts(target->lines);
        rebuild_job_text(record);
        return {};
    });
}

Result<std::string> save_job_text(JobStore& store, std::string_view id, std::string_view text)
{
    // Counted in bytes, not characters; a text of exactly the limit is accepted.
    if (text.size() > job_text_limit)
        return fail("文本超出长度限制");
    auto changed = update_job(store, id, [&](JobRecord& record) { record.text = std::string(text); });
    if (!changed)
        return fail(changed.error().text());
    return job_summary_to_json(job_summary(*changed));
}

Result<std::string> save_page_text(JobStore& store, std::string_view owner, std::string_view id, uint32_t page,
    std::string_view text)
{
    if (text.size() > job_text_limit)
        return fail("文本超出长度限制");
    auto changed = set_page_text(store, owner, id, page, text);
    if (!changed)
        return fail(changed.error().text());
    return job_record_to_json(*changed, JsonStyle::Compact);
}

Result<std::string> save_block(JobStore& store, std::string_view owner, std::string_view id, uint32_t page,
    std::string_view block, std::string_view text)
{
    if (text.size() > block_text_limit)
        return fail("文本块超出长度限制");
    auto changed = set_block_text(store, owner, id, page, block, text);
    if (!changed)
        return fail(changed.error().text());
    // The whole record, as for a page edit, while save_job_text answers the summary.
    return job_record_to_json(*changed, JsonStyle::Compact);
}

} // namespace kelpa
