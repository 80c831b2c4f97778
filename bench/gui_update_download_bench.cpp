// A 256 MiB update package fetched from lighttpd on 127.0.0.1 by download_update (stream to disk,
// progress, SHA-256 check) against bare libcurl writing the same file, in the same run; and the same
// package cut at half and resumed, which must fetch only the missing half.
//
// Goal: download_update's median reaches at least 90% of bare libcurl's median throughput (its median
// wall time at most 1/0.9 of the baseline's). Two baselines: libcurl writing the file, which bounds the
// goal, and libcurl writing the file and hashing it with SHA-256 in the same pass, the least any
// verified download must do, shown beside it. The resumed run's "fetched_bytes" counter is half the
// package.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <curl/curl.h>

#include "bench_report.h"
#include "gui/modules/auto_update_manager.h"
#include "middleware/config/config_manager.h"
#include "support/fake_update_service.h"
#include "utils/digest.h"
#include "utils/resources.h"
#include "utils/text.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tovalin::gui::AutoUpdateManager;
using tovalin::gui::UpdateInfo;

constexpr std::size_t kPackageSize = 256u << 20;

struct Fixture {
    fs::path root;
    fs::path www;
    std::string checksum;
    std::unique_ptr<tovalin::test::LighttpdServer> server;
    std::unique_ptr<tovalin::config::ConfigManager> config;

    Fixture() {
        root = fs::temp_directory_path() / ("update_bench_" + std::to_string(::getpid()));
        www = root / "www";
        fs::create_directories(www);
        std::string bytes(kPackageSize, '\0');
        std::mt19937_64 rng(42);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const auto v = rng();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        std::ofstream(www / "app.AppImage", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        checksum = tovalin::utils::sha256_hex(bytes);
        server = std::make_unique<tovalin::test::LighttpdServer>(www.string());

        std::ifstream in(tovalin::utils::resources_dir() / "config" / "system_config.json");
        auto system = tovalin::utils::json_parse(std::string(std::istreambuf_iterator<char>(in), {}));
        (*system)["update"] = {{"allow_loopback_http", true}};
        const auto system_file = root / "system_config.json";
        std::ofstream(system_file) << tovalin::utils::json_file_text(*system);
        auto resources = tovalin::config::ConfigResources::packaged();
        resources.system_config = system_file;
        config = std::make_unique<tovalin::config::ConfigManager>(root / "user" / "config.json", resources);
    }
    ~Fixture() {
        server.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

struct CurlSink {
    std::FILE* file = nullptr;
    EVP_MD_CTX* sha256 = nullptr;  // null: the body is only written
};

std::size_t write_to_file(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<CurlSink*>(user);
    const std::size_t n = size * count;
    if (sink->sha256 && EVP_DigestUpdate(sink->sha256, data, n) != 1) return 0;
    return std::fwrite(data, 1, n, sink->file);
}

// libcurl's easy interface writing the package to a file, hashing it too when `hash` is set.
void measure_bare_libcurl(benchmark::State& state, bool hash) {
    auto& f = fixture();
    if (!f.server->running()) {
        state.SkipWithError("lighttpd is not installed");
        return;
    }
    const auto out = f.root / "curl.bin";
    for (auto _ : state) {
        CurlSink sink;
        sink.file = std::fopen(out.c_str(), "wb");
        if (hash) {
            sink.sha256 = EVP_MD_CTX_new();
            EVP_DigestInit_ex(sink.sha256, EVP_sha256(), nullptr);
        }
        CURL* curl = curl_easy_init();
        const auto url = f.server->url("/app.AppImage");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_to_file);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        const auto rc = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        const bool written = std::fclose(sink.file) == 0;
        bool matches = true;
        if (hash) {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            EVP_DigestFinal_ex(sink.sha256, digest, &length);
            EVP_MD_CTX_free(sink.sha256);
            matches = tovalin::utils::to_hex(digest, length) == f.checksum;
        }
        if (rc != CURLE_OK || !written || !matches) state.SkipWithError("transfer failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageSize));
}

void BM_BareLibcurl(benchmark::State& state) { measure_bare_libcurl(state, false); }
void BM_BareLibcurlSha256(benchmark::State& state) { measure_bare_libcurl(state, true); }

struct Run {
    asio::io_context io;
    std::unique_ptr<AutoUpdateManager> manager;
    UpdateInfo info;
};

// A manager with `prefix` bytes of the package already on disk.
std::unique_ptr<Run> prepare(Fixture& f, std::size_t prefix) {
    auto run = std::make_unique<Run>();
    AutoUpdateManager::Options options;
    options.home = f.root / "home";
    options.config = f.config.get();
    fs::remove_all(options.home);
    run->manager = std::make_unique<AutoUpdateManager>(run->io.get_executor(), options);
    run->info = UpdateInfo{"9.0.0", "0.2.0", f.server->url("/app.AppImage"), "", false, "",
                           static_cast<std::int64_t>(kPackageSize), f.checksum};
    if (prefix > 0) {
        const auto file = run->manager->package_path(run->info);
        fs::copy_file(f.www / "app.AppImage", file);
        fs::resize_file(file, prefix);
    }
    return run;
}

bool execute(Run& run) {
    auto result = asio::co_spawn(run.io, run.manager->download_update(run.info), asio::use_future);
    run.io.run();
    return result.get() && fs::file_size(run.manager->package_path(run.info)) == kPackageSize;
}

void measure_downloads(benchmark::State& state, Fixture& f, std::size_t prefix) {
    for (auto _ : state) {
        state.PauseTiming();
        auto run = prepare(f, prefix);
        state.ResumeTiming();
        if (!execute(*run)) state.SkipWithError("download failed");
        state.PauseTiming();
        run.reset();
        state.ResumeTiming();
    }
}

void BM_DownloadUpdate(benchmark::State& state) {
    auto& f = fixture();
    if (!f.server->running()) {
        state.SkipWithError("lighttpd is not installed");
        return;
    }
    measure_downloads(state, f, 0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageSize));
}

void BM_DownloadUpdateResumedAtHalf(benchmark::State& state) {
    auto& f = fixture();
    if (!f.server->running()) {
        state.SkipWithError("lighttpd is not installed");
        return;
    }
    // A server of its own, so that its access log holds only these transfers.
    auto shared = std::move(f.server);
    f.server = std::make_unique<tovalin::test::LighttpdServer>(f.www.string());
    measure_downloads(state, f, kPackageSize / 2);
    std::istringstream log(f.server->access_log());
    f.server = std::move(shared);
    // "<status> <bytes> <range>" per request.
    std::int64_t fetched = 0;
    std::size_t requests = 0;
    for (std::string status, bytes, range; log >> status >> bytes >> range; ++requests) fetched += std::stoll(bytes);
    state.counters["fetched_bytes"] = requests ? static_cast<double>(fetched) / static_cast<double>(requests) : 0;
    state.counters["package_bytes"] = static_cast<double>(kPackageSize);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageSize / 2));
}

// One transfer per run; the runs are repeated (five times unless told otherwise) and interleaved.
BENCHMARK(BM_BareLibcurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BareLibcurlSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DownloadUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DownloadUpdateResumedAtHalf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    // At least 90% of the baseline's throughput: at most 1/0.9 of its time.
    constexpr double kAtMost = 1 / 0.9;
    return tovalin::bench::run_with_goals(
        argc, argv,
        {{"update download vs bare libcurl to a file", "BM_DownloadUpdate", "BM_BareLibcurl", kAtMost, 0},
         {"update download vs bare libcurl to a file with SHA-256", "BM_DownloadUpdate", "BM_BareLibcurlSha256",
          kAtMost, 0}});
}
