/*
 * Turns the update manifest at a URL into the JSON answer of an update check. `check_update` hands
 * the URL to `fetch_manifest`, which gathers the body through the handlers it gives
 * `update_http_get` and passes the whole text to `manifest_from_body`. There `parse_manifest`
 * settles the shape, and the limits on notes and version follow. The body lives in
 * `fetch_manifest`'s own frame, so no state is left between checks, and a failure at any step
 * comes back as an error instead of a partial manifest.
 */
#include "update/update_internal.h"

#include "base/environment.h"
#include "base/text.h"

#include <fmt/format.h>

namespace kelpa {

namespace {

// No real manifest comes near this; a larger body is not read into memory.
constexpr size_t largest_manifest_bytes = 1024 * 1024;

// Takes either the short array form or an object. The kind stays plain text here; `package_kind`
// judges it later, so an unknown one does not spoil the manifest.
Result<PackageFile> read_package_file(const RecordReader& reader, const Json& value)
{
    if (value.is_array()) {
        // The size test comes first, so `value[0]` and `value[1]` are read only when they exist.
        bool well_formed = (value.size() == 1 || value.size() == 2) && value[0].is_string()
            && (value.size() == 1 || value[1].is_string());
        if (!well_formed)
            return fail(fmt::format("expected [sha256] or [sha256, kind] at {}", reader.pointer_of("")));
        // A lone `[sha256]` gets the kind "", which `package_kind` reads as an archive.
        return PackageFile { value[0].get<std::string>(), value.size() == 2 ? value[1].get<std::string>() : "" };
    }
    TRY_VOID(reader.check_object());
    auto sha256 = TRY(reader.required_string("sha256"));
    auto kind = TRY(reader.string_or("kind", ""));
    return PackageFile { std::move(sha256), std::move(kind) };
}

Result<std::map<std::string, PackageFile, std::less<>>> read_packages(const RecordReader& reader, const Json& value)
{
    // A map, not a record: a target named twice is no error, the later entry counts.
    if (!value.is_object())
        return fail(std::string("`packages` is not an object"));
    std::map<std::string, PackageFile, std::less<>> packages;
    // One malformed entry fails the whole manifest, even if it belongs to another system's target.
    for (auto const& [target, entry] : value.items())
        packages[target] = TRY(read_package_file(reader.child(target, entry), entry));
    return packages;
}

} // namespace

std::optional<PackageKind> package_kind(std::string_view kind)
{
    if (kind.empty() || kind == "tar.gz")
        return PackageKind::Archive;
    if (kind == "deb")
        return PackageKind::Debian;
    return std::nullopt;
}

std::optional<std::string> update_url_from_environment()
{
    return environment_text(update_url_variable);
}

Result<Manifest> parse_manifest(std::string_view body)
{
    auto document = TRY(parse_json_strict(body));
    RecordReader root(document, document.value, "");
    Manifest manifest;
    if (document.value.is_array()) {
        auto const& values = document.value;
        // Here the notes must be present, if only as ""; the object form below may leave them out.
        if (values.size() != 3 || !values[0].is_string() || !values[1].is_string())
            return fail(std::string("expected [version, notes, packages]"));
        manifest.version = values[0].get<std::string>();
        manifest.notes = values[1].get<std::string>();
        manifest.packages = TRY(read_packages(root.element(2, values[2]), values[2]));
        return manifest;
    }
    TRY_VOID(root.check_object());
    manifest.version = TRY(root.required_string("version"));
    manifest.notes = TRY(root.string_or("notes", ""));
    auto const* packages = root.find("packages");
    if (!packages)
        return fail(root.missing("packages"));
    manifest.packages = TRY(read_packages(root.child("packages", *packages), *packages));
    return manifest;
}

Result<Manifest> manifest_from_body(std::string_view body)
{
    auto manifest = parse_manifest(body);
    // The parser's own message is dropped in favour of one fixed sentence.
    if (!manifest.ok())
        return fail(std::string("更新清单格式无效"));
    // The notes are judged before the version.
    if (code_point_count(manifest->notes) > longest_update_notes)
        return fail(std::string("更新说明过长"));
    // "1.20.3" passes; "1.2" lacks a part and "1.02.3" has a leading zero, so both are refused.
    if (!parse_version(manifest->version))
        return fail(std::string("更新清单的版本号无效"));
    return std::move(manifest).value();
}

Result<Manifest> fetch_manifest(const UpdateConfig& config, const std::string& manifest_url)
{
    std::string body;
    HttpHandlers handlers {
        .head = [](const HttpHead& head) -> Result<void> {
            // Refusing at the head ends the exchange before an error page's body is collected.
            if (!is_success_status(head.status))
                return fail("更新清单返回 " + http_status_text(head.status));
            return {};
        },
        .data = [&](std::string_view piece) -> Result<void> {
            // Tested before appending: exactly 1 MiB is accepted, one byte more is refused.
            if (body.size() + piece.size() > largest_manifest_bytes)
                return fail(std::string("更新清单格式无效"));
            body.append(piece);
            return {};
        },
    };
    auto exchange = update_http_get(config, manifest_url, handlers);
    if (!exchange.ok()) {
        auto const& failure = exchange.error();
        // `Refused` already carries a full sentence from the handlers above, so only `Send` gets
        // the prefix. A body that broke off is reported like a malformed one.
        switch (failure.kind) {
        case HttpFailure::Kind::Build:
        case HttpFailure::Kind::Refused:
            return fail(failure.detail);
        case HttpFailure::Kind::Send:
            return fail("无法读取更新清单：" + failure.detail);
        case HttpFailure::Kind::Body:
            return fail(std::string("更新清单格式无效"));
        }
    }
    return manifest_from_body(body);
}

Result<std::string> check_update(const UpdateConfig& config, const std::optional<std::string>& manifest_url)
{
    // Having no URL is a normal answer with `configured` false, not an error.
    if (!manifest_url)
        return update_check_to_json(unconfigured_update_check());
    auto manifest = TRY(fetch_manifest(config, *manifest_url));
    return update_check_to_json(build_update_check(manifest));
}

Result<std::string> check_update()
{
    auto config = default_update_config();
    return check_update(config, update_manifest_url(config, update_url_from_environment()));
}

} // namespace kelpa
