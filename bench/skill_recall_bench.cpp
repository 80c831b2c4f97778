// Skill search without an embedding service: how often the folder strategy puts the right skill first
// for realistic requests, over the nine shipped skills and eighteen skills of the kind users install,
// and what one warm search costs.
//
//   build/release/bench/skill_recall_bench
//
// Goal: the right skill first for at least 80 % of the requests (counter "top1_percent", the same in
// every repetition); the requests that miss are printed once.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>


#include "bench_report.h"
#include "support/run_async.h"
#include "core/skill/local_file_recall.h"
#include "utils/resources.h"

namespace {

using namespace tovalin;
namespace fs = std::filesystem;

using test::run_async;

// The folder name also becomes the name in the front matter and the heading, so the description is
// nearly all the text a search has to go on.
struct InstalledSkill {
    const char* folder;
    const char* description;
};

// Skills of the kind found in public SKILL.md collections, written as their authors write them.
const InstalledSkill kUserSkills[] = {
    {"csv-analyzer", "Analyze CSV files: summary statistics, filtering, grouping and pivot tables from tabular data."},
    {"git-helper", "Work with git repositories - write commit messages, review diffs, explain history and resolve merge conflicts."},
    {"email-drafter", "Draft professional emails and replies in a chosen tone, with a subject line."},
    {"translator", "Translate text and documents between languages, keeping formatting and terminology."},
    {"sql-query", "Write, explain and optimise SQL queries for PostgreSQL, MySQL and SQLite databases."},
    {"code-reviewer", "Review source code for bugs, security issues and style problems, and suggest fixes."},
    {"meeting-notes", "Turn meeting transcripts and recordings into concise notes with decisions and action items."},
    {"weather", "Get the current weather and the forecast for a city or location."},
    {"calendar-planner", "Plan schedules and calendar events, find free time slots and create ICS invitations."},
    {"chart-maker", "Create charts and plots (bar, line, pie, scatter) from data as PNG images with matplotlib."},
    {"regex-builder", "Build and test regular expressions that match the given examples."},
    {"json-formatter", "Validate, pretty-print and transform JSON and YAML data."},
    {"unit-converter", "Convert units of length, weight, volume and temperature, and currencies at today's rates."},
    {"resume-writer", "Write and improve resumes and cover letters for a job application."},
    {"api-tester", "Call HTTP APIs, inspect the responses and write request examples with curl."},
    {"docker-helper", "Write Dockerfiles and docker-compose files and debug container builds."},
    {"markdown-to-html", "Convert Markdown documents into styled HTML pages."},
    {"zh-summarizer", "总结中文文章和长文本，提取要点、关键词和一句话摘要。"},
};

// The expected name uses underscores where the folder has hyphens: the folder git-helper is
// expected as git_helper. The comparison is exact, so a hyphen here would make the request count
// as a miss.
struct Request {
    const char* text;
    const char* skill;  // the right answer, as the skill's snake_case name
};

// Fourteen requests aim at the shipped skills and fourteen at the users' ones. Four user skills,
// such as csv-analyzer, are never the right answer and act only as competitors. With 28 requests
// each is worth about 3.6 points, so the 80 % goal needs 23 right (82.1 %); 22 give 78.6 %.
const Request kRequests[] = {
    {"Extract the text from contract.pdf", "pdf"},
    {"merge these two PDF files into one", "pdf"},
    {"Create a Word document with a title and a table of results", "docx"},
    {"read the tables in report.docx", "docx"},
    {"build an Excel workbook from this CSV with a totals formula", "xlsx"},
    {"list the sheets in budget.xlsx and export the first one", "xlsx"},
    {"Summarise the slides of deck.pptx with the speaker notes", "pptx"},
    {"what camera took this photo and where, from its EXIF data?", "image_analysis"},
    {"make a thumbnail of every image in this folder", "image_analysis"},
    {"find duplicate files in my downloads folder", "filesystem"},
    {"Which subfolders take the most space?", "filesystem"},
    {"Create a new skill that turns invoices into a ledger", "skill_creator"},
    {"my script fails with ModuleNotFoundError: No module named 'requests', install it", "uv_pip_install"},
    {"search the web for the latest Python release notes", "web_search"},
    {"write a commit message for my staged changes", "git_helper"},
    {"translate this paragraph into French", "translator"},
    {"write a SQL query that finds the top ten customers by revenue", "sql_query"},
    {"review this function for bugs and security issues", "code_reviewer"},
    {"turn the meeting transcript into decisions and action items", "meeting_notes"},
    {"what's the weather forecast in Berlin tomorrow?", "weather"},
    {"plot the monthly revenue as a bar chart", "chart_maker"},
    {"convert 5 miles to kilometres", "unit_converter"},
    {"write a Dockerfile for a Node app", "docker_helper"},
    {"总结这篇中文文章的要点", "zh_summarizer"},
    {"draft a polite reply email declining the invitation", "email_drafter"},
    {"build a regular expression that matches these dates", "regex_builder"},
    {"validate this JSON and pretty-print it", "json_formatter"},
    {"improve my resume for a data engineer job", "resume_writer"},
};

// The skills folder: the shipped skills and the users' ones, made once per process and removed at exit.
struct TempFolder {
    fs::path path;
    // Runs at process exit, since the one instance is a function static. The error_code overload
    // matters here: an exception leaving a destructor would end the program.
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const fs::path& skills_folder() {
    // The lambda returns a plain path, so a single TempFolder owns the folder. A second copy of
    // the object would delete the folder on its own destruction, while the benchmarks still need
    // it.
    static const TempFolder dir{[] {
        const fs::path root = fs::temp_directory_path() / ("tovalin-recall-bench-" + std::to_string(::getpid()));
        // Clears what an earlier process with the same id may have left behind, so that no stale
        // skill joins the ranking.
        fs::remove_all(root);
        fs::create_directories(root);
        // As the target already exists, the contents of the source go straight into it, and each
        // shipped skill lands beside the user skills made below. The recursive option is needed to
        // bring the skill folders along.
        fs::copy(utils::resources_dir() / "builtin" / "skills", root, fs::copy_options::recursive);
        for (const auto& s : kUserSkills) {
            fs::create_directories(root / s.folder);
            std::string quoted;  // a single-quoted YAML scalar: colons and apostrophes stay text
            // YAML writes an apostrophe inside single quotes as two, so "today's rates" becomes
            // "today''s rates". The loop goes byte by byte, which leaves the Chinese description
            // intact because no byte of a multi-byte UTF-8 character equals an ASCII apostrophe.
            for (const char* c = s.description; *c; ++c) quoted += *c == '\'' ? std::string("''") : std::string(1, *c);
            std::ofstream(root / s.folder / "SKILL.md") << "---\nname: " << s.folder << "\ndescription: '" << quoted
                                                        << "'\n---\n# " << s.folder << "\n";
        }
        return root;
    }()};
    return dir.path;
}

// Times one pass over the whole request set per iteration and reports the quality of the ranking
// through counters. The time shown is therefore for 28 searches, not for one.
void BM_RequestSetTopOne(benchmark::State& state) {
    skill::LocalFileRecall recall(skills_folder());
    int right = 0, total = 0;
    std::vector<std::string> misses;
    for (auto _ : state) {
        // Reset for each pass, so the counters and the list of misses describe the last pass alone
        // and do not grow with the number of iterations.
        right = 0;
        total = 0;
        misses.clear();
        for (const auto& r : kRequests) {
            const auto hits = run_async(recall.search(r.text, 5, {}));
            ++total;
            // The score must be above zero because the strategy also returns skills that match
            // nothing; a right name on top by mere order would otherwise count as found.
            if (!hits.empty() && hits[0].name == r.skill && hits[0].score > 0) ++right;
            else misses.push_back(std::string(r.text) + " -> " + (hits.empty() ? "<none>" : hits[0].name) + " (want " + r.skill + ")");
        }
    }
    state.counters["requests"] = total;
    state.counters["skills"] = static_cast<double>(recall.cached_skills());
    // The factor 100.0 makes the division a floating-point one: 23 right of 28 gives 82.1, where
    // integers would lose the fraction.
    state.counters["top1_percent"] = 100.0 * right / total;
    // The library may call this function several times, to settle the iteration count and for
    // repetitions; the static flag keeps the misses from being printed each time.
    static bool printed = false;
    if (!printed) {
        printed = true;
        for (const auto& m : misses) std::fprintf(stderr, "miss: %s\n", m.c_str());
    }
}
BENCHMARK(BM_RequestSetTopOne)->Unit(benchmark::kMillisecond);

void BM_WarmLexicalSearch(benchmark::State& state) {
    skill::LocalFileRecall recall(skills_folder());
    // Reads the folder before timing starts, so the loop measures searches over cached skills
    // only.
    run_async(recall.search("warm up", 5, {}));
    std::size_t i = 0;
    for (auto _ : state) {
        // Walks through the requests in turn and starts again after the 28th, so the time is an
        // average over short, long and Chinese requests and not the cost of a single one.
        auto hits = run_async(recall.search(kRequests[i++ % std::size(kRequests)].text, 5, {}));
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_WarmLexicalSearch)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // The search time has no limit and is shown for information. The quality goal rests on a
    // counter, not a time, so it is checked in the callback.
    return tovalin::bench::run_with_goals(
        argc, argv, {{"warm lexical search", "BM_WarmLexicalSearch", ""}},
        [](const tovalin::bench::GoalReporter& report) {
            const auto m = report.medians("BM_RequestSetTopOne");
            // Not set when a filter left the benchmark out; the line is then skipped, as there is
            // no counter to judge.
            if (m.measured) {
                // Here 80 is a floor that the percentage has to reach, in contrast to time limits,
                // which are ceilings.
                tovalin::bench::print_bound_line("right skill first", "top1_percent", m.counter("top1_percent"), "%",
                                                 80, false);
            }
        });
}
