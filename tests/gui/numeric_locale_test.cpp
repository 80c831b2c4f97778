// A user whose session writes numbers with a decimal comma (de_DE): Qt's start takes the C library's
// locale from the environment, and the program must still read and write numbers as its files, skills and
// peers hold them ("1.5"), while Qt's own locale keeps following the user.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <QLocale>

#include "core/skill/skill_frontmatter.h"
#include "gui/modules/qt_boundary.h"
#include "gui/modules/settings_panel.h"

namespace tovalin::gui {
namespace {

constexpr const char* kCommaLocale = "de_DE.UTF-8";

bool comma_locale_installed() {
    const locale_t loc = ::newlocale(LC_ALL_MASK, kCommaLocale, nullptr);
    if (loc == nullptr) return false;
    ::freelocale(loc);
    return true;
}

// In a child of its own (Qt's application object is made once per process): 0 when every number came
// out right, else the number of the first check that failed.
int check_in_comma_session() {
    ::setenv("LC_ALL", kCommaLocale, 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "numeric_locale";
    char* argv[] = {name, nullptr};
    GuardedApplication app(argc, argv);
    if (std::strcmp(std::localeconv()->decimal_point, ".") != 0) return 1;
    if (std::strtod("1.5", nullptr) != 1.5) return 2;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", 2.5);
    if (std::string(text) != "2.5") return 3;
    // A skill's front matter, as the skill listing reads it.
    const auto head = skill::yaml_to_json("name: demo\nversion: 1.5\n");
    if (!head.contains("version") || !head["version"].is_number_float() || head["version"].get<double>() != 1.5) return 4;
    // A temperature typed in the settings, as the panel saves it.
    const auto temperature = SettingsPanel::parse_float_text("0.7");
    if (!temperature || *temperature != 0.7) return 5;
    // What is not about numbers stays the user's, and so does Qt's own locale.
    const char* time = std::setlocale(LC_TIME, nullptr);
    if (time == nullptr || std::string(time).rfind("de_DE", 0) != 0) return 6;
    if (QLocale::system().decimalPoint() != QStringLiteral(",")) return 7;
    return 0;
}

TEST(NumericLocale, NumbersKeepTheirFormInACommaSession) {
    if (!comma_locale_installed()) GTEST_SKIP() << kCommaLocale << " is not installed (scripts/setup.sh makes it)";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(check_in_comma_session());
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // 1-5: a number written or read in the comma form; 6: the rest of the locale not the user's; 7: Qt's
    // locale not the user's.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tovalin::gui
