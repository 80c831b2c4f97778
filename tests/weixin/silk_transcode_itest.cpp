/*
 * Runs SilkTranscoder through its back ends and run_child through its limits, with real processes
 * instead of mocks. The Transcode fixture narrows PATH to one folder, and what a test puts there
 * (nothing, node, or a shell script posing as ffmpeg) decides which back end a transcoder picks,
 * so the tools go in before the transcoder is built. The fake ffmpeg leaves files in a record
 * folder, from which the tests read the arguments, the number of parallel runs and the pid of a
 * child it started. The last test forks, to see that a decoder does not outlive its parent.
 */
#include "weixin_sdk/media/transcode.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/poll_until.h"
#include "support/run_async.h"
#include "support/temp_home.h"
#include "utils/resources.h"
#include "weixin_sdk/media/child_process.h"

namespace fs = std::filesystem;
using namespace tovalin::weixin;
using tovalin::test::read_file;
using tovalin::test::write_file;

namespace {

// Builds a little-endian value from the highest byte down: 24 00 00 00 in hex gives 36. The cast
// to unsigned char keeps a byte above 0x7f from being sign-extended into the upper bits. The
// caller makes sure that four bytes exist at `at`.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}
std::uint16_t u16_at(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

// The pid a fake wrote into `file`, as a line of digits that it renamed into place whole. Anything
// else (no file, an empty or cut or garbled one) is nullopt, and `seen` says what stands there.
std::optional<pid_t> read_pid_file(const fs::path& file, std::string& seen) {
    std::error_code ec;
    // Asks for the state of the name itself, without following a link, and with an error code, so
    // a path that cannot be looked at is reported as no file instead of throwing.
    if (!fs::exists(fs::symlink_status(file, ec))) {
        seen = "no file " + file.string();
        return std::nullopt;
    }
    const std::string text = read_file(file);
    // The first character that is no digit must be the final newline. "4711\n" has size 5 and its
    // first non-digit at 4, so it passes; "47\n11\n" has one at 2 and fails. The limit of 12
    // characters leaves at most 11 digits, which a 64-bit long holds, so stol below does not
    // throw.
    const bool whole = text.size() >= 2 && text.size() <= 12 && text.back() == '\n' &&
                       text.find_first_not_of("0123456789") == text.size() - 1;
    if (!whole) {
        std::string shown;
        // Newlines are spelled out and the text is cut at 40 bytes, so a garbled file still fits
        // on one line of a failure message.
        for (char c : text.substr(0, 40)) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
        seen = file.string() + " holds " + std::to_string(text.size()) + " bytes: \"" + shown + "\"";
        return std::nullopt;
    }
    seen = file.string() + " holds " + text.substr(0, text.size() - 1);
    return static_cast<pid_t>(std::stol(text));
}

// The names in a folder, for a failure's message.
std::string listing(const fs::path& dir) {
    std::string out;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty range, so it reads as
    // "(nothing)" just like an empty one.
    for (const auto& e : fs::directory_iterator(dir, ec)) out += " " + e.path().filename().string();
    return out.empty() ? " (nothing)" : out;
}

// Checks the canonical 44-byte header; answers the PCM data size it declares.
std::uint32_t check_wav_header(const std::string& wav, int rate) {
    EXPECT_GE(wav.size(), 44u);
    // EXPECT_GE records the failure but does not stop, and the reads below need the whole header,
    // so a short file leaves here with a size of 0.
    if (wav.size() < 44) return 0;
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(wav, 16), 16u);
    EXPECT_EQ(u16_at(wav, 20), 1);  // PCM
    EXPECT_EQ(u16_at(wav, 22), 1);  // mono
    EXPECT_EQ(u32_at(wav, 24), static_cast<std::uint32_t>(rate));
    // Bytes per second: one channel of 2-byte samples, so 16000 Hz gives 32000. The next field is
    // the size of one sample frame, 2 bytes.
    EXPECT_EQ(u32_at(wav, 28), static_cast<std::uint32_t>(rate * 2));
    EXPECT_EQ(u16_at(wav, 32), 2);
    EXPECT_EQ(u16_at(wav, 34), 16);
    EXPECT_EQ(wav.substr(36, 4), "data");
    const std::uint32_t data = u32_at(wav, 40);
    // The RIFF size leaves out the first 8 bytes of the file (the tag and the size itself): 44 +
    // data - 8 is 36 + data.
    EXPECT_EQ(u32_at(wav, 4), 36 + data);
    EXPECT_EQ(wav.size(), 44 + data);
    return data;
}

// Writes a SILK voice stream (as WeChat stores it, with the leading 0x02) of a 440 Hz tone, and the PCM
// the SILK SDK decodes it back to.
//   node make_silk.cjs <silk-wasm index.cjs> <out.silk> <out.pcm> <encode rate> <milliseconds> <decode rate>
const char* const kMakeSilkScript = R"JS(
'use strict';
const fs = require('fs');
(async () => {
  const [modulePath, silkOut, pcmOut, rateText, msText, decodeRateText] = process.argv.slice(2);
  const silk = require(modulePath);
  const rate = Number(rateText);
  const samples = Math.round((rate * Number(msText)) / 1000);
  const pcm = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) pcm.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), i * 2);
  const encoded = await silk.encode(pcm, rate);
  fs.writeFileSync(silkOut, encoded.data);
  const decoded = await silk.decode(encoded.data, Number(decodeRateText));
  fs.writeFileSync(pcmOut, decoded.data);
})().catch((err) => {
  process.stderr.write(String(err) + '\n');
  process.exit(1);
});
)JS";

// Enough to pass the magic check, with filler where the voice frames would be. It is 50 bytes
// long: the 0x02, nine bytes of magic and 40 of filler; substr(1) gives the bare form without the
// 0x02.
const std::string kSilkLike = std::string("\x02#!SILK_V3", 10) + std::string(40, '\x11');

// Fixture whose PATH and TMPDIR both lie under the temporary home. The choice of back end then
// does not depend on what the machine has installed, and a test can see where temporary files were
// made and whether they are gone.
class Transcode : public tovalin::test::TempHome {
protected:
    void SetUp() override {
        tools_ = home() / "tools";
        fs::create_directories(tools_);
        set_env("PATH", tools_.string());  // nothing but what a test puts there
        set_env("TMPDIR", (home() / "tmp").string());
        fs::create_directories(home() / "tmp");
    }

    // A stand-in ffmpeg: lists a silk demuxer (or not), records each run's argv and input, and writes
    // "FAKEWAV:" followed by its input as the output file.
    void install_fake_ffmpeg(const std::string& mode, bool lists_silk = true) {
        record_ = home() / "ffmpeg-record";
        fs::create_directories(record_);
        std::ostringstream s;
        // The script sets its own PATH because it inherits the test's, which has no cp, cat or
        // sleep. The question for demuxers exits before anything is recorded, so the record holds
        // transcoding runs alone. Files end in the shell's pid ($$) to keep parallel runs apart.
        // After the loop `in` is the argument that followed -i and `out` is the last argument.
        s << "#!/bin/sh\nPATH=/usr/bin:/bin\nREC='" << record_.string() << "'\n"
          << "if [ \"$1\" = -hide_banner ] && [ \"$2\" = -demuxers ]; then\n"
          << "  printf 'Demuxers:\\n D. = Demuxing supported\\n --\\n D  sln             raw\\n'\n"
          << (lists_silk ? "  printf ' D  silk            raw SILK\\n'\n" : "") << "  exit 0\nfi\n"
          << "printf '%s\\n' \"$@\" > \"$REC/argv.$$\"\n"
          << "in=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -i ] && in=\"$a\"; prev=\"$a\"; out=\"$a\"; done\n"
          << "cp \"$in\" \"$REC/input.$$\"\n";
        // Stops after the input was recorded but before an output exists; the text on stderr is
        // what the caller's exception has to carry.
        if (mode == "fail") s << "echo 'silk: invalid data' >&2\nexit 1\n";
        // The grandchild's pid is renamed into place, so a reader never sees half of it. It ignores a
        // polite end and would sleep far past the test's own bound (the fake waits for it): only a
        // kill of the whole group ends it within that bound.
        if (mode == "hang")
            s << "trap '' TERM HUP INT\nsleep 3600 &\necho $! > \"$REC/grandchild.part\"\n"
              << "mv \"$REC/grandchild.part\" \"$REC/grandchild\"\nwait\n";
        // Each run marks itself before it counts the marks, so it counts itself too: two
        // overlapping runs can write 2, a lone one writes 1. The sleep holds the mark long enough
        // for runs to overlap, and one line per run is added to the concurrency file.
        if (mode == "slow")
            s << "touch \"$REC/running.$$\"\nls \"$REC\" | grep -c '^running' >> \"$REC/concurrency\"\n"
              << "sleep 0.1\nrm \"$REC/running.$$\"\n";
        // The ok and slow modes end here. The prefix shows that the result came from this script,
        // and the copy of the input shows what bytes it was given.
        s << "printf 'FAKEWAV:' > \"$out\"\ncat \"$in\" >> \"$out\"\n";
        const fs::path ffmpeg = tools_ / "ffmpeg";
        write_file(ffmpeg, s.str());
        // The script is started as a program, so it needs the execute bit.
        fs::permissions(ffmpeg, fs::perms::owner_all);
    }

    // Links node alone into the tools folder. Adding /usr/bin to PATH instead would also expose an
    // ffmpeg installed there.
    void link_node() {
        const auto node = fs::path("/usr/bin/node");
        ASSERT_TRUE(fs::exists(node)) << "node is needed for the SILK SDK decoder";
        fs::create_symlink(node, tools_ / "node");
    }

    // Contents of the record files whose names start with the prefix, one entry per file, in
    // whatever order the folder lists them. install_fake_ffmpeg must have run first, since it sets
    // and creates the folder.
    std::vector<std::string> recorded(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(record_))
            if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(read_file(e.path()));
        return out;
    }

    fs::path tools_;
    fs::path record_;
};

}  // namespace

TEST(SilkFormat, RecognisesBothMagicsAndWrapsPcm) {
    struct Case {
        std::string data;
        bool silk;
    };
    // The second entry is one byte short of the magic. The strings with a binary first byte are
    // given explicit lengths; without one, the entry of 12 bytes would lose its trailing NUL. A
    // leading 0x01 shows that no other byte is accepted in place of 0x02.
    const Case cases[] = {
        {"", false},
        {"#!SILK_V", false},
        {"#!SILK_V3", true},
        {std::string("\x02#!SILK_V3\x0c\x00", 12), true},
        {"RIFF....WAVE", false},
        {std::string("\x01#!SILK_V3", 10), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(SilkTranscoder::is_silk_data(c.data), c.silk);
    }

    const std::string wav = wrap_pcm_as_wav(std::string(100, '\x7f'), 16000);
    // 100 bytes of samples make a file of 144 bytes, whose RIFF size is 136.
    EXPECT_EQ(check_wav_header(wav, 16000), 100u);
    EXPECT_EQ(u32_at(wav, 4), 136u);
    EXPECT_EQ(wav.substr(44), std::string(100, '\x7f'));
}

TEST_F(Transcode, RatesAreCheckedAndWithoutADecoderTheResultIsOneSecondOfSilence) {
    try {
        // The rate is refused even though a back end is named and nothing is decoded.
        SilkTranscoder bad(44100, TranscodeBackend::FALLBACK);
        ADD_FAILURE() << "44100 accepted";
    } catch (const WeixinTranscodeError& e) {
        EXPECT_STREQ(e.what(), "Unsupported sample rate: 44100. Supported rates: [8000, 12000, 16000, 24000]");
    }
    for (int rate : SilkTranscoder::SUPPORTED_SAMPLE_RATES) EXPECT_EQ(SilkTranscoder(rate).sample_rate(), rate);

    SilkTranscoder transcoder;  // nothing on PATH
    ASSERT_EQ(transcoder.backend(), TranscodeBackend::FALLBACK);
    std::vector<std::string> warnings;
    transcoder.set_warning_handler([&](const std::string& w) { warnings.push_back(w); });

    const std::string wav = transcoder.transcode(kSilkLike);
    // One second at the default 24000 Hz is 24000 samples of 2 bytes, or 48000, plus the 44 bytes
    // of header.
    ASSERT_EQ(wav.size(), 48044u);
    EXPECT_EQ(check_wav_header(wav, 24000), 48000u);
    EXPECT_EQ(u32_at(wav, 4), 48036u);
    EXPECT_TRUE(std::all_of(wav.begin() + 44, wav.end(), [](char c) { return c == 0; }));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("No SILK decoder available"), std::string::npos);

    // Not SILK: a warning, and decoding is still tried.
    warnings.clear();
    EXPECT_EQ(transcoder.transcode("hello, not audio").size(), 48044u);
    // The warning about the format comes first, and the one about the missing decoder follows
    // because the fallback still ran.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "Input data does not appear to be SILK format");

    try {
        transcoder.transcode("");
        ADD_FAILURE() << "empty data accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Input data is empty");
    }

    // A back end that fails: every decoding failure is one WeixinTranscodeError with the same prefix.
    SilkTranscoder no_library(16000, TranscodeBackend::SILK_DECODER);
    // A back end named by the caller is not swapped for silence when it cannot decode; the error
    // reaches the caller.
    try {
        no_library.transcode(kSilkLike);
        ADD_FAILURE() << "no failure";
    } catch (const WeixinTranscodeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Transcoding failed: ", 0), 0u) << e.what();
    }
    std::istringstream in(kSilkLike);
    std::ostringstream out;
    transcoder.transcode_streaming(in, out);
    EXPECT_EQ(out.str().size(), 48044u);
}

TEST_F(Transcode, FilesBatchesAndQuickTranscodeReportEachFailureAndGoOn) {
    const fs::path dir = home() / "voice";
    write_file(dir / "a.silk", kSilkLike);
    write_file(dir / "c.silk", kSilkLike);
    write_file(dir / "note.txt", "plain text, long enough");
    SilkTranscoder transcoder(16000);
    // Nothing is on PATH, so these conversions yield silence with a warning that is of no interest
    // here.
    transcoder.set_warning_handler([](const std::string&) {});

    try {
        transcoder.transcode_file(dir / "missing.silk", dir / "x.wav");
        ADD_FAILURE();
    } catch (const FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "Input file not found: " + (dir / "missing.silk").string());
    }
    try {
        transcoder.transcode_file(dir / "note.txt", dir / "x.wav");
        ADD_FAILURE();
    } catch (const WeixinTranscodeError&) {
        ADD_FAILURE() << "a non-SILK file is a value error, not a transcoding error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "File does not appear to be SILK format: " + (dir / "note.txt").string());
    }
    EXPECT_THROW(SilkTranscoder::is_silk_file(dir / "missing.silk"), FileNotFoundError);

    transcoder.transcode_file(dir / "a.silk", dir / "deep" / "er" / "a.wav");
    // Folders missing from the output path are created on the way. One second of silence at 16000
    // Hz is 32000 bytes.
    EXPECT_EQ(check_wav_header(read_file(dir / "deep" / "er" / "a.wav"), 16000), 32000u);

    std::vector<std::string> progress;
    // b.silk does not exist. Its error lands in its own result, c.silk is still converted, and
    // progress is reported for the failed file too.
    const auto results = transcoder.transcode_batch(
        {{dir / "a.silk", dir / "out" / "a.wav"}, {dir / "b.silk", dir / "out" / "b.wav"}, {dir / "c.silk", dir / "out" / "c.wav"}},
        [&](std::size_t n, std::size_t total, const std::string& input) {
            progress.push_back(std::to_string(n) + "/" + std::to_string(total) + " " + fs::path(input).filename().string());
        });
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0].success);
    EXPECT_FALSE(results[1].success);
    EXPECT_EQ(results[1].error, "Input file not found: " + (dir / "b.silk").string());
    EXPECT_TRUE(results[2].success);
    EXPECT_FALSE(results[2].error);
    EXPECT_TRUE(fs::exists(dir / "out" / "c.wav"));
    EXPECT_EQ(progress, (std::vector<std::string>{"1/3 a.silk", "2/3 b.silk", "3/3 c.silk"}));

    write_file(dir / "voice.silk", kSilkLike);
    // Without an output path the extension is replaced by .wav, or added when the name has none,
    // as with "bare" below. The size shows that the default rate is 24000 Hz.
    EXPECT_EQ(quick_transcode(dir / "voice.silk"), dir / "voice.wav");
    EXPECT_EQ(read_file(dir / "voice.wav").size(), 48044u);
    write_file(dir / "bare", kSilkLike);
    EXPECT_EQ(quick_transcode(dir / "bare", std::nullopt, 8000), dir / "bare.wav");

    const std::string wav = tovalin::test::run_async(transcoder.async_transcode(kSilkLike));
    EXPECT_EQ(wav.size(), 32044u);
}

TEST_F(Transcode, SilkSdkDecodesRealVoiceWithOrWithoutTheLeadingByte) {
    link_node();
    const fs::path module = tovalin::utils::resources_dir() / "silk-wasm" / "lib" / "index.cjs";
    ASSERT_TRUE(fs::exists(module)) << "setup installs silk-wasm and the build copies it into the resources";
    const fs::path silk = home() / "tone.silk";
    const fs::path reference = home() / "tone.pcm";
    write_file(home() / "make_silk.cjs", kMakeSilkScript);
    // The list starts with the program's own name, as argv does. The tone is encoded at 24000 Hz
    // for 600 ms and decoded at 16000 Hz, the rate the transcoder below is built with, so that
    // both PCM results can be compared byte for byte.
    const auto made = media::run_child(
        tools_ / "node",
        {"node", (home() / "make_silk.cjs").string(), module.string(),
         silk.string(), reference.string(), "24000", "600", "16000"},
        std::chrono::seconds(60));
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string stream = read_file(silk);
    ASSERT_EQ(stream.substr(0, 10), std::string(SilkTranscoder::SILK_MAGIC_V3_WITH_HEADER));

    SilkTranscoder transcoder(16000);
    ASSERT_EQ(transcoder.backend(), TranscodeBackend::SILK_SDK);
    const std::string expected_pcm = read_file(reference);
    // 600 ms at 16000 Hz come to about 9600 samples or 19200 bytes. The bound guards against a
    // reference that is empty or nearly so, with which the comparison below would prove little.
    ASSERT_GT(expected_pcm.size(), 16000u);  // at least half a second at 16 kHz

    const std::string wav = transcoder.transcode(stream);
    EXPECT_EQ(check_wav_header(wav, 16000), expected_pcm.size());
    // Compared with == inside EXPECT_TRUE, so that a mismatch does not print thousands of binary
    // bytes.
    EXPECT_TRUE(wav.substr(44) == expected_pcm) << "differs from the SDK's own decoding";
    // The bare stream (without 0x02) decodes the same: the leading byte is put back for the SDK.
    EXPECT_TRUE(transcoder.transcode(stream.substr(1)) == wav);

    // The magic stays intact, so the data passes the format check and the failure has to come from
    // the SDK itself.
    std::string corrupt = stream.substr(0, 10) + std::string(64, '\x7f');
    try {
        transcoder.transcode(corrupt);
        ADD_FAILURE() << "garbage decoded";
    } catch (const WeixinTranscodeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Transcoding failed: SILK decoding failed", 0), 0u) << e.what();
    }
}

TEST_F(Transcode, FfmpegIsChosenOnlyWhenItReadsSilkAndGetsTheBareStream) {
    install_fake_ffmpeg("ok", /*lists_silk=*/false);
    EXPECT_EQ(SilkTranscoder().backend(), TranscodeBackend::FALLBACK) << "a stock ffmpeg cannot read SILK";

    // The first fake and its folder go away completely, so the runs counted below belong to the
    // second one.
    fs::remove_all(home() / "ffmpeg-record");
    fs::remove(tools_ / "ffmpeg");
    install_fake_ffmpeg("ok");
    SilkTranscoder transcoder(12000);
    ASSERT_EQ(transcoder.backend(), TranscodeBackend::FFMPEG);
    const std::string wav = transcoder.transcode(kSilkLike);
    EXPECT_EQ(wav, "FAKEWAV:" + kSilkLike.substr(1)) << "the WAV ffmpeg wrote, unchanged; its input without 0x02";

    const auto argvs = recorded("argv.");
    // A single record, because the script answers the demuxer question without leaving one.
    ASSERT_EQ(argvs.size(), 1u);
    std::vector<std::string> args;
    std::istringstream lines(argvs[0]);
    for (std::string line; std::getline(lines, line);) args.push_back(line);
    // Must stop the test on a mismatch, since args[6] and args[15] are read below.
    ASSERT_EQ(args.size(), 16u) << argvs[0];
    // The two temporary paths differ from run to run, so they are compared with themselves here
    // and checked by extension and folder afterwards. Index 6 follows -i, and index 15 is the last
    // argument, the output.
    const std::vector<std::string> fixed = {"-y", "-f", "silk", "-ar", "12000", "-i", args[6], "-ar", "12000",
                                            "-ac", "1", "-acodec", "pcm_s16le", "-f", "wav", args[15]};
    EXPECT_EQ(args, fixed);
    EXPECT_EQ(fs::path(args[6]).extension(), ".silk");
    EXPECT_EQ(fs::path(args[15]).extension(), ".wav");
    EXPECT_EQ(fs::path(args[6]).parent_path(), fs::path(args[15]).parent_path());
    EXPECT_FALSE(fs::exists(fs::path(args[6]).parent_path())) << "temporary files are removed";
    // The private folder sat directly under TMPDIR, so the check that it is gone looked in the
    // right place.
    EXPECT_EQ(fs::path(args[6]).parent_path().parent_path(), home() / "tmp");
}

TEST_F(Transcode, FfmpegFailureAndTimeOutAreTranscodeErrorsAndLeaveNothingRunning) {
    install_fake_ffmpeg("fail");
    SilkTranscoder failing(24000);
    ASSERT_EQ(failing.backend(), TranscodeBackend::FFMPEG);
    try {
        failing.transcode(kSilkLike);
        ADD_FAILURE();
    } catch (const WeixinTranscodeError& e) {
        EXPECT_STREQ(e.what(), "Transcoding failed: FFmpeg transcoding failed: silk: invalid data");
    }

    // install_fake_ffmpeg makes the folder again. Without the removal, records of the failing run
    // would stay in it.
    fs::remove_all(record_);
    // Signals that a shell ignores stay ignored in the programs it starts, so the sleep itself
    // does not react to TERM either.
    install_fake_ffmpeg("hang");
    SilkTranscoder hanging(24000);
    // The time-out is what is checked; what it must catch is a decoder that has started a child of its
    // own. On a busy machine the fake may not get that far within a short limit, so the limit grows
    // until a run is stopped after the fake has started its child.
    std::optional<pid_t> grandchild;
    std::string seen;
    // A run stopped at 300 ms before the pid file was renamed into place leaves no such file, and
    // the next turn allows 2 s, then 10 s and 30 s. Each turn still has to end in a time-out
    // error, whether or not the child was started.
    for (const auto limit : {std::chrono::milliseconds(300), std::chrono::milliseconds(2'000),
                             std::chrono::milliseconds(10'000), std::chrono::milliseconds(30'000)}) {
        SCOPED_TRACE("limit " + std::to_string(limit.count()) + " ms");
        hanging.set_decoder_timeout(limit);
        try {
            hanging.transcode(kSilkLike);
            ADD_FAILURE() << "a decoder that hangs was not stopped";
        } catch (const WeixinTranscodeError& e) {
            EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
        }
        grandchild = read_pid_file(record_ / "grandchild", seen);
        if (grandchild || fs::exists(record_ / "grandchild")) break;  // a garbled file stays garbled
    }
    ASSERT_TRUE(grandchild) << "the fake ffmpeg never started its child before the limit: " << seen
                            << "; the record folder holds" << listing(record_);
    // The decoder's own child went with it (dead, or a zombie its new parent has not reaped yet).
    const pid_t pid = *grandchild;
    // The line in /proc starts with pid, name in parentheses and state, such as "812 (sleep) S". A
    // line that cannot be read means the process is gone.
    const auto ended = [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string field, name, state;
        // A pid taken by another program since counts as ended too.
        return !(stat >> field >> name >> state) || state == "Z" || name != "(sleep)";
    };
    // Polled, because a killed process can stay visible for a moment after transcode has returned.
    EXPECT_TRUE(tovalin::test::poll_until(ended, std::chrono::seconds(30)))
        << "the decoder's child " << pid << " (" << seen << ") still runs after the decoder was stopped";
    if (!ended()) ::kill(pid, SIGKILL);  // a failed run leaves no hour-long sleep behind
}

TEST_F(Transcode, AsyncBatchKeepsItsConcurrencyBoundAndAnswersInInputOrder) {
    install_fake_ffmpeg("slow");
    SilkTranscoder transcoder(24000);
    ASSERT_EQ(transcoder.backend(), TranscodeBackend::FFMPEG);
    std::vector<TranscodePair> files;
    for (int i = 0; i < 10; ++i) {
        const fs::path in = home() / "in" / ("v" + std::to_string(i) + ".silk");
        // v4.silk is left out, so one failure falls in the middle of the batch.
        if (i != 4) write_file(in, kSilkLike);
        files.push_back({in, home() / "out" / ("v" + std::to_string(i) + ".wav")});
    }
    std::vector<std::size_t> counts;
    const auto results = tovalin::test::run_async(transcoder.async_transcode_batch(
        files, [&](std::size_t n, std::size_t total, const std::string&) {
            EXPECT_EQ(total, 10u);
            counts.push_back(n);
        },
        2));
    ASSERT_EQ(results.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[static_cast<std::size_t>(i)].input_path, files[static_cast<std::size_t>(i)].first);
        EXPECT_EQ(results[static_cast<std::size_t>(i)].success, i != 4);
    }
    // The callback gets the number of files finished so far, the failed one included, and not the
    // index of a file; so it rises by one each time although two run at once.
    EXPECT_EQ(counts, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    std::istringstream seen(read_file(record_ / "concurrency"));
    int most = 0, runs = 0;
    // Each run of the fake wrote one number, so the loop counts the runs and finds the highest
    // overlap together.
    for (int n; seen >> n; ++runs) most = std::max(most, n);
    // Nine and not ten: the missing input fails before ffmpeg is started for it.
    EXPECT_EQ(runs, 9);
    EXPECT_LE(most, 2);
    EXPECT_EQ(read_file(home() / "out" / "v9.wav"), "FAKEWAV:" + kSilkLike.substr(1));
}

namespace {

// Whether a process is gone: reaped, or a zombie waiting for a reaper.
bool process_gone(pid_t pid) {
    // The name in this line may itself hold spaces and parentheses, so the state is looked for
    // after the last ')'. In "812 (a b) Z 1" that is at 8, and the state stands two further on, at
    // 10. A missing file means that the process was reaped.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace

TEST(DecoderChild, MemoryIsCappedAndTheChildDiesWithItsParent) {
    const auto python = media::find_on_path("python3");
    ASSERT_TRUE(python) << "python3 is needed";
    // A child that would take 2 GiB fails inside its cap instead.
    const auto greedy = media::run_child(*python, {"python3", "-c", "x = bytearray(2 * 1024 ** 3); print(len(x))"},
                                         std::chrono::seconds(60), 1u << 20, {.max_memory_bytes = 256u << 20});
    EXPECT_NE(greedy.exit_code, 0);
    EXPECT_NE(greedy.err.find("MemoryError"), std::string::npos) << greedy.err;
    // The same cap of 256 MiB leaves room for the interpreter and 16 MiB, so the failure above
    // comes from the size asked for and not from Python being unable to start.
    const auto modest = media::run_child(*python, {"python3", "-c", "x = bytearray(16 * 1024 ** 2); print(len(x))"},
                                         std::chrono::seconds(60), 1u << 20, {.max_memory_bytes = 256u << 20});
    EXPECT_EQ(modest.out, "16777216\n") << modest.err;

    // A program that is killed while it waits for its decoder takes the decoder with it.
    const auto dir = fs::temp_directory_path() / ("wx-child-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto pid_file = dir / "decoder.pid";
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    // The forked copy plays the program that gets killed: it blocks in run_child while the shell
    // runs. Since exec keeps the pid, the number the shell wrote is that of the sleep. _exit
    // leaves without running the test program's exit handlers a second time.
    if (parent == 0) {
        media::run_child("/bin/sh",
                         {"sh", "-c", "echo $$ > '" + pid_file.string() + ".part'; mv '" + pid_file.string() + ".part' '" +
                                          pid_file.string() + "'; exec sleep 60"},
                         std::chrono::seconds(60));
        ::_exit(0);
    }
    std::optional<pid_t> decoder;
    std::string seen;
    // The predicate stores what it read, so decoder holds the pid as soon as polling succeeds.
    tovalin::test::poll_until([&] { return (decoder = read_pid_file(pid_file, seen)).has_value(); }, std::chrono::seconds(60));
    // Cleans up before the assertion, which would return from the test and leave the forked copy
    // running.
    if (!decoder) {
        ::kill(parent, SIGKILL);
        ::waitpid(parent, nullptr, 0);
    }
    ASSERT_TRUE(decoder) << "the decoder never told its pid: " << seen;
    ::kill(parent, SIGKILL);
    // Reaps the killed copy, so that it does not stay as a zombie of the test program.
    int status = 0;
    ::waitpid(parent, &status, 0);
    // The decoder is now an orphan that this process cannot wait for. Its new parent may be slow
    // to reap it, which is why process_gone accepts a zombie.
    const bool gone = tovalin::test::poll_until([&] { return process_gone(*decoder); }, std::chrono::seconds(30));
    // Comes before the check, so that a failed run does not leave the sleep behind.
    if (!gone) ::kill(*decoder, SIGKILL);
    EXPECT_TRUE(gone) << "the decoder outlived the program that started it";
    fs::remove_all(dir);
}
