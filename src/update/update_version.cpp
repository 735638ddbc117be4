#include "update/update.h"

#include "base/text.h"
#include "base/version.h"

#include <limits>

namespace kelpa {

namespace {

// One part of a version: an optional "+" and ASCII digits that fit 32 bits,
// then the length rules read on the text as written.
std::optional<uint32_t> parse_version_part(std::string_view part)
{
    auto value = parse_whole_number(part, std::numeric_limits<uint32_t>::max());
    if (!value)
        return std::nullopt;
    // The "+" counts towards the length and is not a leading zero: "+01" passes.
    if (part.size() > 4)
        return std::nullopt;
    if (part.size() >= 2 && part.front() == '0')
        return std::nullopt;
    return static_cast<uint32_t>(*value);
}

} // namespace

std::optional<VersionTriple> parse_version(std::string_view text)
{
    uint32_t parts[3] {};
    size_t count = 0;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (count == 3)
            return std::nullopt;
        auto value = parse_version_part(part);
        if (!value)
            return std::nullopt;
        parts[count++] = *value;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    if (count != 3)
        return std::nullopt;
    return VersionTriple { parts[0], parts[1], parts[2] };
}

UpdateCheck build_update_check(const Manifest& manifest)
{
    auto latest = parse_version(manifest.version);
    auto current = parse_version(app_version);
    bool newer = latest && current && *latest > *current;
    // A manifest may offer a newer version for other systems only, or a kind
    // of package this build does not know how to install.
    auto package = update_target_name.empty() ? manifest.packages.end() : manifest.packages.find(update_target_name);
    bool packaged = package != manifest.packages.end() && package_kind(package->second.kind)
        && installer_file_name(manifest.version, update_target_name, *package_kind(package->second.kind)).ok();
    return UpdateCheck {
        .current = std::string(app_version),
        .latest = manifest.version,
        .available = newer && packaged,
        .notes = manifest.notes,
        .newer = newer,
        .configured = true,
    };
}

UpdateCheck unconfigured_update_check()
{
    return UpdateCheck {
        .current = std::string(app_version),
        .latest = {},
        .available = false,
        .notes = {},
        .newer = false,
        .configured = false,
    };
}

std::string update_check_to_json(const UpdateCheck& check)
{
    JsonWriter writer(JsonStyle::Compact);
    writer.begin_object()
        .key("current").string(check.current)
        .key("latest").string(check.latest)
        .key("available").boolean(check.available)
        .key("notes").string(check.notes)
        .key("newer").boolean(check.newer)
        .key("configured").boolean(check.configured)
        .end_object();
    return writer.take();
}

} // namespace kelpa
