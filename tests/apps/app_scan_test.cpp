// The host program end to end: real files, folders and videos through the shipped engine with a fixture
// detector, checked through its JSON output and exit status.
#include "SourceFiles/main/ModelKey.hpp"
#include "support/EngineFixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

using namespace enginetest;
using nlohmann::json;

namespace {

// What one run of the program left behind: standard output split into its JSON lines, the summary
// apart from the deliveries. exitCode stays -1 when the command could not be started or did not
// exit normally.
struct RunOutcome {
    int exitCode = -1;
    std::vector<json> deliveries;
    std::optional<json> summary;
    std::string stdoutText;
    std::string stderrText;
};

// Wraps text in single quotes for the shell; a quote inside closes the string, adds an escaped
// quote and reopens it, so it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Gives each test its own temporary folder with packed detector pieces, then drives the real
// executable through a shell. Pictures are written under root, run() is given their quoted paths,
// and the tests check the parsed outcome.
class ScanApp : public ::testing::Test {
protected:
    // A QR code where detector_fixed.tflite reports one: ymin 0.25, xmin 0.125, ymax 0.75, xmax 0.5.
    static constexpr const char* kPayload = "tirnavel app test";

    // Packs the fixture model with the ModelKey key and nonce into the folder that run() names as
    // the resource directory, so this must finish before any run.
    void SetUp() override {
        ASSERT_TRUE(hasFixture("detector_fixed.tflite"));
        auto model = readBytes(fixturePath("detector_fixed.tflite"));
        ASSERT_TRUE(model);
        fs::create_directories(root.path() / "resources");
        ASSERT_TRUE(packModelPieces(*model, root.path() / "resources", ModelKey::key(), ModelKey::nonce()));
    }

    // On the 1920 x 1080 frame the box fractions come to columns 240 to 960 and rows 270 to 810,
    // matching what the fixture detector reports.
    cv::Mat sceneWithCode() const {
        cv::Mat frame(1080, 1920, CV_8UC4, cv::Scalar(170, 180, 190, 255));
        placeCode(frame, renderCode(ZXing::BarcodeFormat::QRCode, kPayload, 400, 400), 0.25f, 0.125f, 0.75f, 0.5f);
        return frame;
    }

    fs::path writeImage(const std::string& name, const cv::Mat& bgra) const {
        const fs::path path = root.path() / name;
        fs::create_directories(path.parent_path());
        cv::Mat bgr;
        cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
        EXPECT_TRUE(cv::imwrite(path.string(), bgr));
        return path;
    }

    // args goes to the shell as it stands, so callers must quote paths themselves. popen captures
    // only standard output; standard error is sent to a file, overwritten by each run, and read
    // after the process ends.
    RunOutcome run(const std::string& args) const {
        const fs::path err = root.path() / "stderr.txt";
        const std::string command = "env TIRNAVEL_RESOURCE_DIR=" + quote((root.path() / "resources").string()) +
                                    " TIRNAVEL_DOCUMENTS_DIR=" + quote((root.path() / "documents").string()) +
                                    " " + quote(std::string(TIRNAVEL_BINARY_ROOT) + "/apps/tirnavel-scan") + " " +
                                    args + " 2>" + quote(err.string());
        RunOutcome outcome;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return outcome;
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.stdoutText.append(buffer, n);
        const int status = pclose(pipe);
        outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream in(err);
        outcome.stderrText.assign(std::istreambuf_iterator<char>(in), {});
        std::istringstream lines(outcome.stdoutText);
        for (std::string line; std::getline(lines, line);) {
            // With exceptions off a bad line yields a discarded value, so the test records a
            // failure and goes on reading. That value has no summary and lands in deliveries.
            json value = json::parse(line, nullptr, false);
            EXPECT_FALSE(value.is_discarded()) << "not JSON: " << line;
            if (value.contains("summary"))
                outcome.summary = value["summary"];
            else
                outcome.deliveries.push_back(value);
        }
        return outcome;
    }

    TempDir root{"tirnavel-app"};
};

// In qr mode, reported as scannerMode 0, the text arrives in payload and payloads is null. The
// location argument is latitude, then longitude.
TEST_F(ScanApp, ImageFileDeliversThePayloadAsJsonAndSummarises) {
    const fs::path image = writeImage("scene.png", sceneWithCode());
    const auto out = run("--mode qr --location 52.5,13.4 " + quote(image.string()));
    ASSERT_EQ(out.exitCode, 0) << out.stderrText;
    ASSERT_EQ(out.deliveries.size(), 1u) << out.stdoutText;
    const json& d = out.deliveries[0];
    EXPECT_EQ(d["source"], image.string());
    EXPECT_EQ(d["frame"], 0);
    EXPECT_EQ(d["payload"], kPayload);
    EXPECT_EQ(d["scannerMode"], 0);
    EXPECT_TRUE(d["payloads"].is_null());
    EXPECT_EQ(d["image"], true);
    EXPECT_DOUBLE_EQ(d["location"]["latitude"].get<double>(), 52.5);
    EXPECT_DOUBLE_EQ(d["location"]["longitude"].get<double>(), 13.4);
    ASSERT_TRUE(out.summary);
    EXPECT_EQ((*out.summary)["frames"], 1);
    EXPECT_EQ((*out.summary)["deliveriesWithPayload"], 1);
    EXPECT_EQ((*out.summary)["distinctPayloads"], json::array({kPayload}));
    EXPECT_TRUE((*out.summary)["medianFrameMilliseconds"].is_number());
}

// One bad file must not stop the folder: both pictures are still decoded and counted, while the
// text file only changes the exit status and adds a message.
TEST_F(ScanApp, FolderGoesOnPastFilesThatAreNotImagesAndWritesOverlays) {
    writeImage("folder/a.png", sceneWithCode());
    writeImage("folder/b.png", sceneWithCode());
    std::ofstream(root.path() / "folder" / "notes.txt") << "not an image";
    const fs::path overlays = root.path() / "overlays";
    const auto out = run("--overlay " + quote(overlays.string()) + " " + quote((root.path() / "folder").string()));
    EXPECT_EQ(out.exitCode, 1) << "a file that is not an image is a problem worth a non-zero exit";
    EXPECT_NE(out.stderrText.find("notes.txt"), std::string::npos) << out.stderrText;
    // Counted rather than compared by position, so the order in which files are visited does not
    // matter.
    std::size_t decoded = 0;
    for (const auto& d : out.deliveries) decoded += d["payload"] == kPayload;
    EXPECT_EQ(decoded, 2u) << out.stdoutText;
    ASSERT_TRUE(out.summary);
    EXPECT_EQ((*out.summary)["frames"], 2);
    std::size_t pictures = 0;
    for (const auto& entry : fs::directory_iterator(overlays)) pictures += entry.path().extension() == ".png";
    EXPECT_EQ(pictures, 2u);
}

// Three identical frames must give three deliveries, so a repeated code is not suppressed in batch
// mode. Order is checked through the frame numbers 0, 1, 2.
TEST_F(ScanApp, VideoFramesAreScannedInOrder) {
    const fs::path video = root.path() / "clip.avi";
    {
        // The inner scope destroys the writer, which finishes the file before the program opens
        // it.
        cv::VideoWriter writer(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5, cv::Size(1920, 1080));
        ASSERT_TRUE(writer.isOpened());
        cv::Mat bgr;
        cv::cvtColor(sceneWithCode(), bgr, cv::COLOR_BGRA2BGR);
        for (int i = 0; i < 3; ++i) writer.write(bgr);
    }
    const auto out = run("--mode batch " + quote(video.string()));
    ASSERT_EQ(out.exitCode, 0) << out.stderrText;
    ASSERT_EQ(out.deliveries.size(), 3u) << out.stdoutText;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out.deliveries[i]["frame"], i);
        EXPECT_EQ(out.deliveries[i]["scannerMode"], 4);
        EXPECT_EQ(out.deliveries[i]["payloads"], json::array({kPayload}));
        EXPECT_EQ(out.deliveries[i]["image"], false);
    }
}

TEST_F(ScanApp, EngineStandardOutputLinesStayOutOfTheJson) {
    // Without detector pieces the engine writes its load failure to standard output; the host keeps
    // standard output for JSON alone.
    fs::remove_all(root.path() / "resources");
    fs::create_directories(root.path() / "resources");
    const fs::path image = writeImage("scene.png", sceneWithCode());
    const auto out = run(quote(image.string()));
    // A detector that fails to load is not an exit error: the frame is still counted, with no
    // deliveries.
    EXPECT_EQ(out.exitCode, 0) << out.stderrText;
    EXPECT_NE(out.stderrText.find("Failed to load the model file with name:"), std::string::npos) << out.stderrText;
    EXPECT_TRUE(out.deliveries.empty()) << out.stdoutText;
    ASSERT_TRUE(out.summary) << out.stdoutText;
    EXPECT_EQ((*out.summary)["frames"], 1);
}

// Exit status 2 stands for a command line that cannot be used, 1 for input that cannot be opened
// or read.
TEST_F(ScanApp, BadInputGivesOneLineAndNonZeroExit) {
    // These files exist but hold plain text, so the failure comes from their content and not from
    // a missing path.
    std::ofstream(root.path() / "broken.mp4") << "not a video";
    std::ofstream(root.path() / "broken.png") << "not a png";
    struct Case {
        std::string args;
        int exitCode;
        std::string mentions;
    };
    const std::vector<Case> cases = {
        {"--frobnicate x.png", 2, "--frobnicate"},
        {"--mode 9 x.png", 2, "mode"},
        {"", 2, "nothing to scan"},
        {quote((root.path() / "missing.png").string()), 1, "missing.png"},
        {quote((root.path() / "broken.png").string()), 1, "broken.png"},
        {quote((root.path() / "broken.mp4").string()), 1, "broken.mp4"},
        {"--camera 97", 1, "camera"},
    };
    for (const auto& c : cases) {
        const auto out = run(c.args);
        EXPECT_EQ(out.exitCode, c.exitCode) << c.args << "\n" << out.stderrText;
        EXPECT_NE(out.stderrText.find(c.mentions), std::string::npos) << c.args << "\n" << out.stderrText;
        // Sanitizer reports go to standard error, so a memory error on these failure paths would
        // show here in a build that has one enabled.
        EXPECT_EQ(out.stderrText.find("Sanitizer"), std::string::npos) << out.stderrText;
    }
}

}  // namespace
