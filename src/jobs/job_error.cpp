/*
 * Turns a JobError into the message for the user; `kind` decides which of `refused`, `detail` and
 * `page` is read.
 */
#include "jobs/jobs.h"

#include <fmt/format.h>

namespace kelpa {

std::string JobError::text() const
{
    switch (kind) {
    case Kind::NotFound:
        return "任务不存在";
    case Kind::Forbidden:
        return "任务属于其他用户";
    case Kind::Running:
        switch (refused) {
        case Refused::Delete:
            // Leaves only the inner switch, for the delete message just after it.
            break;
        case Refused::Edit:
            return "任务正在运行，无法编辑";
        case Refused::Retry:
            return "任务正在运行，无法重试";
        }
        return "任务正在运行，无法删除";
    case Kind::Storage:
        return fmt::format("存储错误：{}", detail);
    case Kind::Corrupt:
        return fmt::format("任务记录损坏：{}", detail);
    case Kind::PageNotFound:
        return fmt::format("第 {} 页不存在", page);
    case Kind::BlockNotFound:
        return fmt::format("第 {} 页没有这个文本块", page);
    }
    // Reached only when `kind` holds none of the listed values.
    return {};
}

} // namespace kelpa
