// Reading GitHub folder addresses, mirror prefixes and the path-component check.
#include <gtest/gtest.h>

#include "core/skill/skill_downloader.h"

using namespace tovalin::skill;

// Feeds literal strings to the address and name helpers of the skill downloader and compares the
// answers, mostly from tables of accepted and refused input. The parser splits a folder address
// into owner, repository, branch and path, while a stricter check decides which addresses may be
// handed over at all. The other tests cover the mirror list, single path components, the order in
// which a token is looked up and which hosts the downloader takes on.
TEST(GitHubTreeAddress, SplitsOwnerRepoBranchAndPath) {
    struct Case {
        const char* url;
        bool ok;
        const char* owner;
        const char* repo;
        const char* branch;
        const char* path;
    };
    // An empty path stands for the repository root, with or without a final slash. Escapes are
    // decoded and the query and fragment cut off, so "my%20skill?tab=readme#top" becomes "my
    // skill".
    const Case cases[] = {
        {"https://github.com/acme/skills/tree/main/skills/pdf-tools", true, "acme", "skills", "main", "skills/pdf-tools"},
        {"https://github.com/acme/skills/tree/main", true, "acme", "skills", "main", ""},
        {"https://github.com/acme/skills/tree/main/", true, "acme", "skills", "main", ""},
        // A branch with "/" is read as its first segment; the rest counts as path.
        {"https://github.com/acme/skills/tree/feature/x/skills/a", true, "acme", "skills", "feature", "x/skills/a"},
        {"https://github.com/acme/skills/tree/main/my%20skill?tab=readme#top", true, "acme", "skills", "main", "my skill"},
        {"https://api.github.com/acme/skills/tree/main/a", true, "acme", "skills", "main", "a"},
        {"https://github.com/acme/skills/blob/main/SKILL.md", false, "", "", "", ""},
        {"https://github.com/acme/skills", false, "", "", "", ""},
        {"https://github.com/acme/skills/tree", false, "", "", "", ""},
        {"https://gitlab.com/acme/skills/tree/main/a", false, "", "", "", ""},
        {"github.com/acme/skills/tree/main/a", false, "", "", "", ""},
        {"", false, "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto address = parse_github_tree_url(c.url);
        // An assertion that ends the test, since the checks below dereference the address.
        ASSERT_EQ(address.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(address->owner, c.owner);
        EXPECT_EQ(address->repo, c.repo);
        EXPECT_EQ(address->branch, c.branch);
        EXPECT_EQ(address->path, c.path);
    }
}

// Stricter than the parser, which also takes api.github.com. Scheme and host are compared without
// regard to case, and the host must match as a whole: a longer name or a user part before "@"
// fails. Escaped parts count in their decoded meaning, so "a%2f..%2fb" is refused like "a/../b".
TEST(GitHubTreeAddress, HandedOverAddressesMustBeHttpsGitHubFolders) {
    struct Case {
        const char* url;
        bool accepted;
    };
    const Case cases[] = {
        {"https://github.com/acme/skills/tree/main/skills/pdf-tools", true},
        {"https://www.github.com/acme/skills/tree/main", true},
        {"HTTPS://GitHub.com/acme/skills/tree/main/a", true},
        {"http://github.com/acme/skills/tree/main/a", false},
        {"https://github.com.evil.example/acme/skills/tree/main/a", false},
        {"https://evil.example/github.com/acme/skills/tree/main/a", false},
        {"https://notgithub.com/acme/skills/tree/main/a", false},
        {"https://github.com@evil.example/acme/skills/tree/main/a", false},
        {"https://github.com/acme/skills/blob/main/a", false},
        {"https://github.com/acme/skills/tree/main/a/%2e%2e/b", false},
        {"https://github.com/acme/skills/tree/main/a%2f..%2fb", false},
        {"file:///etc/passwd", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_https_github_tree_url(c.url), c.accepted);
    }
}

TEST(MirrorPrefixes, NormalisesAndEndsWithTheDirectAddress) {
    EXPECT_EQ(mirror_prefixes({}), std::vector<std::string>{""});
    // The empty entry is dropped and each mirror ends in exactly one slash, so "gh//" becomes
    // "gh/". The closing "" is the direct address, as an empty prefix changes nothing.
    EXPECT_EQ(mirror_prefixes({"https://m1.example", "", "https://m2.example/gh//"}),
              (std::vector<std::string>{"https://m1.example/", "https://m2.example/gh/", ""}));
}

TEST(PathComponent, OnlySingleComponentsThatStayInTheirFolder) {
    for (const char* ok : {"SKILL.md", "pdf-tools", "a b", ".hidden", "..x"}) EXPECT_TRUE(is_safe_path_component(ok)) << ok;
    for (const char* bad : {"", ".", "..", "a/b", "../x", "/etc", "a\\b", "C:", "C:evil"})
        EXPECT_FALSE(is_safe_path_component(bad)) << bad;
    // The explicit length keeps the zero byte in the string. Without it the literal would end
    // after "a", a valid name.
    EXPECT_FALSE(is_safe_path_component(std::string("a\0b", 3)));
}

TEST(DownloadConfig, TokenFallsBackToTheEnvironmentMap) {
    DownloadConfig config;
    EXPECT_FALSE(config.token());
    config.env = std::map<std::string, std::string>{{"GITHUB_TOKEN", "from-env"}};
    EXPECT_EQ(config.token(), "from-env");
    // A token set in the configuration wins over the one in the map.
    config.github_token = "given";
    EXPECT_EQ(config.token(), "given");
}

// Only the host decides here: an API address that is no folder address is taken, while "github" in
// another host's path is not enough.
TEST(GitHubDownloader, HandlesAddressesOfTheGitHubDomainOnly) {
    GitHubSkillDownloader downloader;
    EXPECT_TRUE(downloader.can_handle("https://github.com/a/b/tree/main/x"));
    EXPECT_TRUE(downloader.can_handle("https://api.github.com/repos/a/b"));
    EXPECT_FALSE(downloader.can_handle("https://example.com/github/a"));
    EXPECT_FALSE(downloader.can_handle("not an address"));
}
