#include "shell/instance_id.h"
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

using namespace kelpa;

namespace {

TEST(ShellOptions, OptionsFilesAndMistakes)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string error; // empty: read
        bool help;
        bool version;
        bool self_test;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        { {}, "", false, false, false, {} },
        { { "--help" }, "", true, false, false, {} },
        { { "-h" }, "", true, false, false, {} },
        { { "--version" }, "", false, true, false, {} },
        { { "--self-test", "--snapshot", "s.png" }, "", false, false, true, {} },
        // Files as the desktop's %F gives them, and as typed: relative, with spaces, a lone "-".
        { { "/scans/a.pdf", "b c.png", "-" }, "", false, false, false, { "/scans/a.pdf", "b c.png", "-" } },
        // After "--" everything is a file, even what looks like an option.
        { { "--", "--help", "-x.tif" }, "", false, false, false, { "--help", "-x.tif" } },
        { { "a.pdf", "--self-test" }, "", false, false, true, { "a.pdf" } },
        { { "--bogus" }, "unknown option --bogus", false, false, false, {} },
        { { "-x" }, "unknown option -x", false, false, false, {} },
        { { "--snapshot" }, "--snapshot needs the path of a PNG file", false, false, false, {} },
    };
    for (auto const& c : cases) {
        std::vector<std::string> arguments { "kelpa-ocr" };
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        auto options = parse_shell_options(arguments);
        if (!c.error.empty()) {
            EXPECT_EQ(options.ok() ? std::string("(read)") : options.error(), c.error);
            continue;
        }
        ASSERT_TRUE(options.ok()) << options.error();
        EXPECT_EQ(options->help, c.help);
        EXPECT_EQ(options->version, c.version);
        EXPECT_EQ(options->self_test, c.self_test);
        EXPECT_EQ(options->files, c.files);
    }
}

TEST(InstanceId, OneNamePerDataFolder)
{
    fs::path app_dir = "/home/u/.local/share/org.kelpa.ocr";
    // The default folder has the application's own name, which the desktop file carries.
    EXPECT_EQ(instance_id(app_dir, app_dir), "org.kelpa.ocr");
    EXPECT_EQ(instance_id("/home/u/.local/share/org.kelpa.ocr/", app_dir), "org.kelpa.ocr");

    auto library = instance_id("/srv/library", app_dir);
    EXPECT_EQ(library.rfind("org.kelpa.ocr.Folder", 0), 0u) << library;
    EXPECT_EQ(library.size(), std::string("org.kelpa.ocr.Folder").size() + 16);
    // The same folder written another way gets the same name; another folder another one.
    EXPECT_EQ(instance_id("/srv/library/", app_dir), library);
    EXPECT_EQ(instance_id("/srv/./library", app_dir), library);
    EXPECT_NE(instance_id("/srv/library2", app_dir), library);
    // Stable across builds: a window of an older build must be found by a newer one.
    EXPECT_EQ(instance_id("/srv/library", "/elsewhere"), library);
    // A valid application id (GApplication's rule): two elements or more of ASCII letters, digits,
    // "_" and "-", none empty or beginning with a digit, at most 255 characters.
    auto valid = [](const std::string& id) {
        if (id.size() > 255)
            return false;
        size_t elements = 0;
        for (size_t start = 0; start <= id.size(); ++elements) {
            size_t end = std::min(id.find('.', start), id.size());
            auto element = id.substr(start, end - start);
            if (element.empty() || (element[0] >= '0' && element[0] <= '9'))
                return false;
            for (char c : element) {
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
                    return false;
            }
            start = end + 1;
        }
        return elements >= 2;
    };
    for (auto const& id : { instance_id(app_dir, app_dir), library, instance_id("/ཀ/数据", app_dir) })
        EXPECT_TRUE(valid(id)) << id;
}

} // namespace
