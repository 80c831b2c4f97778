// The bot client's media upload of a large file (hash, then encrypt while sending to a CDN on this
// machine) against `openssl enc -aes-128-ecb` over the same file, in the same run. Both report bytes per
// second of plain file; the upload also reports how much its peak resident memory grew.
// Which side bounds what: openssl writing to /dev/null is the cipher alone, the least any upload can
// cost (the upload also hashes the file and sends every byte through a socket), so the ratio against it
// is the upload's whole overhead. openssl writing to a file adds a disk write of the whole ciphertext,
// a cost the upload does not have: the ratio against it is a comparison, not a bound. Neither has a goal
// of its own; the closing lines give the medians and both ratios.
//
//   weixin_media_bench [--benchmark_filter=...]   (WEIXIN_BENCH_MIB sets the file size, 512 by default)
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_report.h"
#include "support/fake_weixin_server.h"
#include "utils/text.h"
#include "weixin_sdk/client.h"
#include "weixin_sdk/media/child_process.h"
#include "weixin_sdk/media_upload.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace {

namespace fs = std::filesystem;
using namespace tovalin;

std::uint64_t file_bytes() {
    const char* mib = std::getenv("WEIXIN_BENCH_MIB");
    return (mib ? std::stoull(mib) : 512) << 20;
}

// One file of random bytes for every benchmark of the run.
const fs::path& bench_file() {
    static const fs::path path = [] {
        const fs::path p = fs::temp_directory_path() / ("weixin-media-bench-" + std::to_string(::getpid()) + ".bin");
        std::ofstream out(p, std::ios::binary);
        std::mt19937_64 random(7);
        std::string block(1 << 20, '\0');
        for (std::uint64_t done = 0; done < file_bytes(); done += block.size()) {
            for (std::size_t i = 0; i < block.size(); i += 8) {
                const std::uint64_t v = random();
                std::memcpy(block.data() + i, &v, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        std::atexit([] {
            std::error_code ec;
            fs::remove(fs::temp_directory_path() / ("weixin-media-bench-" + std::to_string(::getpid()) + ".bin"), ec);
        });
        return p;
    }();
    return path;
}

std::uint64_t peak_rss() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

void BM_MediaUpload(benchmark::State& state) {
    const fs::path& path = bench_file();
    std::uint64_t received = 0;
    test::StreamingCdnSink cdn([&](std::string_view piece) { received += piece.size(); });
    test::FakeWeixinServer server;
    server.route(test::FakeWeixinServer::kGetUploadUrl,
                 [&](const test::WeixinRequest&) { return test::WeixinReply::json({{"upload_param", cdn.url()}}); });
    weixin::WeixinClient client({.base_url = server.base_url(), .token = "bench-token"});
    weixin::MediaUploader uploader(client);
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = peak_rss();
    for (auto _ : state) {
        boost::asio::io_context io;
        auto done = boost::asio::co_spawn(io, uploader.upload_file(path, "bench-user"), boost::asio::use_future);
        io.run();
        benchmark::DoNotOptimize(done.get().file_size_ciphertext);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes()));
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss() - before) / (1 << 20);
    state.counters["cdn_received_MiB"] = static_cast<double>(received) / (1 << 20) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MediaUpload)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The same cipher by the openssl command, ciphertext to /dev/null (the upload keeps none either), and
// to a file beside the input.
void BM_OpensslEnc(benchmark::State& state) {
    const fs::path& path = bench_file();
    const auto openssl = weixin::media::find_on_path("openssl");
    if (!openssl) {
        state.SkipWithError("openssl is not on the PATH");
        return;
    }
    const std::string out = state.range(0) == 0 ? std::string("/dev/null") : path.string() + ".enc";
    for (auto _ : state) {
        const auto result = weixin::media::run_child(
            *openssl, {"openssl", "enc", "-aes-128-ecb", "-K", "000102030405060708090a0b0c0d0e0f", "-in", path.string(),
                       "-out", out},
            std::chrono::minutes(5));
        if (result.exit_code != 0) state.SkipWithError(result.err.c_str());
    }
    if (out != "/dev/null") fs::remove(out);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes()));
    state.SetLabel(out == "/dev/null" ? "to /dev/null" : "to a file");
}
BENCHMARK(BM_OpensslEnc)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return tovalin::bench::run_with_goals(
        argc, argv,
        {{"upload vs openssl enc to /dev/null (floor)", "BM_MediaUpload", "BM_OpensslEnc/0", 0, 0},
         {"upload vs openssl enc to a file (comparison)", "BM_MediaUpload", "BM_OpensslEnc/1", 0, 0}});
}
