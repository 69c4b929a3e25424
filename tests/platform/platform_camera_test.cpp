// The camera manager stand-in: session configuration, views made at construction, frames delivered from
// real sources on a frame thread while the test thread runs the main queue, scan-window cropping, zoom, and
// stopping without deadlock or calls into released delegates.
#include "PlatformCoreHelpers.hpp"

#include "Dispatch/DispatchQueue.hpp"
#include "TirnavelCore/TNManager.hpp"
#include "TirnavelCore/TirnavelPermissionManger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

using namespace TirnavelCore;
using ::testing::ElementsAre;
using ::testing::SizeIs;

namespace {

// What one readData call saw, copied out so that the test thread can check it after the buffers
// are gone. The frame field keeps its default value when the capture has no manager set.
struct Delivery {
    std::thread::id thread;
    cv::Size original, cropped;
    bool sameBuffer = false;
    FrameInfo frame;
    cv::Mat croppedPixels;  // BGRA copy of the cropped frame
};

// Records every frame; optionally waits for the main queue inside each one, as skew correction does.
class RecordingCapture : public CaptureDelegate {
public:
    // With waitForMain true, each frame blocks the frame thread until the test thread runs the
    // main queue. That lets a test hold a run at a known frame.
    explicit RecordingCapture(bool waitForMain = false) : waitForMain_(waitForMain) {}
    // A strong reference: while a capture holds it, resetting the fixture's pointer alone does not
    // destroy the manager.
    std::shared_ptr<TirnavelCameraManager> manager;

    // Runs on the frame thread during a run. The order matters to the tests: the frame is copied,
    // then the hook runs, then the optional wait, and the counter goes up last. So calls holds the
    // number of finished frames, and inside the third frame it still reads 2.
    void readData(const std::shared_ptr<CVPixelBuffer>& original,
                  const std::shared_ptr<CVPixelBuffer>& cropped) override {
        inside = true;
        Delivery d;
        d.thread = std::this_thread::get_id();
        d.original = cv::Size(static_cast<int>(original->width()), static_cast<int>(original->height()));
        d.cropped = cv::Size(static_cast<int>(cropped->width()), static_cast<int>(cropped->height()));
        // Compares the pointers, not the pixels: true means that cropping handed on the very same
        // buffer.
        d.sameBuffer = original == cropped;
        // The Mat constructor only wraps the buffer's memory, using bytesPerRow as the stride
        // because rows may be padded. The clone makes the deep copy that outlives the buffer.
        d.croppedPixels = cv::Mat(d.cropped, CV_8UC4, cropped->baseAddress(), cropped->bytesPerRow()).clone();
        if (manager) d.frame = manager->currentFrame();
        // The hook comes before the wait, so a block it posts to the main queue is queued ahead of
        // this thread's own sync and runs while the frame thread is still inside the delegate.
        if (beforeWait) beforeWait();
        // sync returns after the main queue has run the block, so a test using this must keep
        // running that queue or the frame never ends.
        if (waitForMain_) DispatchQueue::main().sync([this] { mainWork++; });
        {
            std::lock_guard<std::mutex> lock(mutex_);
            deliveries_.push_back(std::move(d));
        }
        // Cleared before the counter goes up, so whoever sees the new count does not see this
        // frame still marked as inside.
        inside = false;
        calls++;
    }
    // Returns a copy made under the lock, so callers can index it freely while frames may still be
    // arriving.
    std::vector<Delivery> deliveries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return deliveries_;
    }

    std::function<void()> beforeWait;  // runs on the frame thread inside each frame
    // Atomic because the frame thread and the test thread both touch them without taking the
    // mutex.
    std::atomic<int> calls{0}, mainWork{0};
    std::atomic<bool> inside{false};

private:
    bool waitForMain_;
    std::mutex mutex_;
    std::vector<Delivery> deliveries_;
};

// Colours are given in blue, green, red, alpha order, so the default has blue 10, green 20 and red
// 30.
cv::Mat solid(int width, int height, cv::Scalar bgra = cv::Scalar(10, 20, 30, 255)) {
    return cv::Mat(height, width, CV_8UC4, bgra);
}

// Every pixel different: B = x, G = y, R = x + y.
cv::Mat gradient(int width, int height) {
    // Values wrap at 256: pixel x = 300, y = 100 holds B = 44, G = 100, R = 144, the same as x =
    // 44 in that row. Neighbouring pixels still differ, so a crop shifted by one pixel is noticed.
    cv::Mat m(height, width, CV_8UC4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) m.at<cv::Vec4b>(y, x) = cv::Vec4b(x % 256, y % 256, (x + y) % 256, 255);
    return m;
}

// The log manager, the permission manager and the main queue are shared by the whole process, so
// the fixture puts them back before and after each test. The test thread plays the main thread:
// nothing queued there runs until a test calls runUntil or drain, or stops a manager that runs the
// queue while it waits.
class Camera : public ::testing::Test {
protected:
    void SetUp() override {
        TNManager::shared().reset();
        TirnavelPermissionManger::shared().configure({});
    }
    void TearDown() override {
        // Stopping comes first, so that no frame thread is at work while the shared settings below
        // are changed.
        if (manager) manager->stopRunning();
        manager.reset();
        TirnavelPermissionManger::shared().configure({});
        // A test's log callback may capture its local variables by reference, so it must not stay
        // installed for the next test.
        TNManager::shared().setLogCallback(nullptr);
        TNManager::shared().setLogSink(TNManager::LogSink::off);
        // Runs blocks still queued, so that they do not spill into the next test.
        DispatchQueue::main().drain();
    }

    // Configures the session, opens it and makes the manager over a preview of `preview`.
    CameraConfiguration open(std::shared_ptr<FrameSource> source, CGSize preview = {200, 100},
                             bool overCropNeed = false, std::optional<CGRect> scanWindow = std::nullopt,
                             bool withScanWindow = true) {
        // The session is configured and opened before the manager is made, because the constructor
        // lays out its scan window from that configuration. A manager is made even when opening
        // fails, which tests of views, cropping and zoom use by passing no source. An earlier
        // manager still held is released only after the new one has been built.
        SessionConfiguration configuration;
        configuration.source = std::move(source);
        configuration.scanWindow = scanWindow;
        configuration.withScanWindow = withScanWindow;
        TirnavelPermissionManger::shared().configure(configuration);
        auto answer = TirnavelPermissionManger::shared().attemptToCameraConfigureSession();
        manager = coretest::makeManager(preview, overCropNeed);
        return answer;
    }
    // The manager is stored before the delegate is installed, so the first frame can already ask
    // for currentFrame. The delegate is passed as a plain pointer, so the capture must outlive the
    // run.
    void attach(RecordingCapture& capture) {
        capture.manager = manager;
        manager->setCaptureDelegate(&capture);
    }
    // Runs the main queue on the test thread, which waiting delegates and frame completions depend
    // on. The final drain picks up blocks still queued once the manager reports that it has
    // stopped.
    void runToEnd() {
        DispatchQueue::main().runUntil([&] { return !manager->isRunning(); });
        DispatchQueue::main().drain();
    }

    std::shared_ptr<TirnavelCameraManager> manager;
};

// ---- Session configuration ----

TEST_F(Camera, SessionIsUsableOnlyWhenTheSourceOpens) {
    // Files that exist but cannot be decoded, and a folder holding nothing but a text file, check
    // that opening looks at content and not just at whether the path exists.
    coretest::ScratchFolder folder;
    std::ofstream(folder.path() / "garbage.png") << "not an image";
    std::ofstream(folder.path() / "clip.avi") << "not a video";
    std::filesystem::create_directories(folder.path() / "sub");
    std::ofstream(folder.path() / "sub" / "notes.txt") << "no image";
    struct Case {
        const char* name;
        std::shared_ptr<FrameSource> source;
        CameraConfiguration answer;
    };
    const std::vector<Case> cases = {
        {"no source", nullptr, CameraConfiguration::failed},
        {"no frames in memory", FrameSource::memory({}), CameraConfiguration::failed},
        {"missing image file", FrameSource::imageFiles({(folder.path() / "missing.png").string()}),
         CameraConfiguration::failed},
        {"garbage image file", FrameSource::imageFiles({(folder.path() / "garbage.png").string()}),
         CameraConfiguration::failed},
        {"no files", FrameSource::imageFiles({}), CameraConfiguration::failed},
        {"missing folder", FrameSource::folder((folder.path() / "none").string()), CameraConfiguration::failed},
        {"folder without images", FrameSource::folder(folder.path().string() + "/sub"), CameraConfiguration::failed},
        {"garbage video", FrameSource::video((folder.path() / "clip.avi").string()), CameraConfiguration::failed},
        {"frames in memory", FrameSource::memory({solid(8, 8)}), CameraConfiguration::success},
    };
    // No manager is made here, so nothing takes the opened source and each answer depends on the
    // configuration alone.
    for (const auto& c : cases) {
        SessionConfiguration configuration;
        configuration.source = c.source;
        TirnavelPermissionManger::shared().configure(configuration);
        EXPECT_EQ(TirnavelPermissionManger::shared().attemptToCameraConfigureSession(), c.answer) << c.name;
    }
}

TEST_F(Camera, StartsOnlyWithAnOpenedSourceAndOnlyOnce) {
    // A failed session still yields a manager; it just refuses to start.
    EXPECT_EQ(open(FrameSource::memory({})), CameraConfiguration::failed);
    EXPECT_FALSE(manager->startRunning());

    // Many frames and a waiting delegate keep the run alive: the frame thread is stuck in its
    // first frame until runToEnd runs the main queue, so the second startRunning surely meets a
    // running camera.
    std::vector<cv::Mat> frames(200, solid(16, 16));
    EXPECT_EQ(open(FrameSource::memory(frames)), CameraConfiguration::success);
    RecordingCapture capture(true);  // holds each frame until the main queue runs
    attach(capture);
    EXPECT_TRUE(manager->startRunning());
    EXPECT_FALSE(manager->startRunning());
    EXPECT_EQ(manager->sourceLength(), 200u);
    runToEnd();
    EXPECT_EQ(capture.calls, 200);
}

TEST_F(Camera, ASourceIsHandedToOneManagerAtATime) {
    auto source = FrameSource::memory({solid(8, 8), solid(8, 8)});
    ASSERT_EQ(open(source), CameraConfiguration::success);
    auto& permissions = TirnavelPermissionManger::shared();
    // The first manager holds the source; asking again neither rewinds it nor hands it to a second manager.
    EXPECT_EQ(permissions.attemptToCameraConfigureSession(), CameraConfiguration::success);
    // Made while the fixture's manager holds the source, so it has nothing to start with, and
    // takeOpenedSource has nothing to give.
    auto second = coretest::makeManager();
    EXPECT_FALSE(second->startRunning());
    EXPECT_FALSE(permissions.takeOpenedSource());

    // No capture was attached to this manager, so the fixture's pointer is the one to let go of
    // here, and destroying the manager frees the source.
    manager.reset();  // gives the source back
    EXPECT_EQ(permissions.attemptToCameraConfigureSession(), CameraConfiguration::success);
    // Opened after `second` was made: taken when it starts, and known to it before.
    EXPECT_EQ(second->sourceLength(), 2u);
    RecordingCapture capture;
    second->setCaptureDelegate(&capture);
    EXPECT_TRUE(second->startRunning());
    // runToEnd watches the fixture's manager, which is gone, so this test runs the queue for the
    // second one itself.
    DispatchQueue::main().runUntil([&] { return !second->isRunning(); });
    EXPECT_EQ(capture.calls, 2);
    // TearDown does not know this manager. It is stopped here, before capture, declared after it
    // and so destroyed first, goes out of scope.
    second->stopRunning();
}

// ---- Views made by the constructor ----

TEST_F(Camera, ConstructorMakesPreviewSizeScanWindowAndOverlay) {
    // The default windows are centred squares. For 400 x 800, 80% of the shorter side would be
    // 320, so the side stays at 300, with x = (400 - 300) / 2 = 50 and y = (800 - 300) / 2 = 250.
    // For 200 x 100 the side is 80, giving x = 60 and y = 10. An unusable configured window falls
    // back to the default, and an empty expected window means that no view is made.
    struct Case {
        const char* name;
        CGSize preview;
        std::optional<CGRect> configured;
        bool withScanWindow;
        std::optional<CGRect> window;
    };
    const std::vector<Case> cases = {
        {"large preview: 300-point square", {400, 800}, std::nullopt, true, CGRect(50, 250, 300, 300)},
        {"small preview: 80% of the shorter side", {200, 100}, std::nullopt, true, CGRect(60, 10, 80, 80)},
        {"configured window", {400, 800}, CGRect(40, 100, 300, 200), true, CGRect(40, 100, 300, 200)},
        {"empty configured window", {200, 100}, CGRect(10, 10, 0, 5), true, CGRect(60, 10, 80, 80)},
        {"configured window that is not finite", {200, 100}, CGRect(std::nan(""), 0, 5, 5), true,
         CGRect(60, 10, 80, 80)},
        {"no scan window wanted", {400, 800}, std::nullopt, false, std::nullopt},
        {"preview without size", {0, 0}, std::nullopt, true, std::nullopt},
    };
    for (const auto& c : cases) {
        // The views need no frames, so the source is null and the failed answer is ignored.
        open(nullptr, c.preview, false, c.configured, c.withScanWindow);
        SCOPED_TRACE(c.name);
        auto preview = manager->previewView();
        ASSERT_TRUE(preview);
        if (c.preview.width > 0) {
            EXPECT_EQ(manager->previewSize(), c.preview);
        } else {
            EXPECT_FALSE(manager->previewSize().has_value());
        }
        ASSERT_EQ(manager->outterWhiteRectView() != nullptr, c.window.has_value());
        if (c.window) {
            EXPECT_EQ(manager->outterWhiteRectView()->frame(), *c.window);
            EXPECT_EQ(manager->outterWhiteRectView()->superview(), preview);
        }
        // The overlay is expected in every case, even without a scan window or with a preview of
        // no size.
        ASSERT_TRUE(manager->overlayView());
        EXPECT_EQ(manager->overlayView()->frame(), preview->bounds());
        EXPECT_EQ(manager->overlayView()->superview(), preview);
    }
}

TEST_F(Camera, LocationOnlyWhenWantedAndResultDelegateHeldWeakly) {
    auto withLocation = coretest::makeManager({100, 100}, false, ScannerMode::qrCode, true);
    auto without = coretest::makeManager({100, 100}, false, ScannerMode::qrCode, false);
    // Both managers get the same location; the flag given at construction decides whether it is
    // kept.
    for (auto& m : {withLocation, without}) m->setLocation(CLLocation{52.5, 13.4});
    EXPECT_EQ(withLocation->currentCoordinates(), (CLLocation{52.5, 13.4}));
    EXPECT_FALSE(without->currentCoordinates().has_value());

    struct Host : TirnavelCameraManagerDelegate {
        void receivedResult(const std::string&, ScannerMode, const std::optional<std::vector<std::string>>&,
                            const std::shared_ptr<UIImage>&, const std::optional<CLLocation>&) override {}
    };
    auto host = std::make_shared<Host>();
    without->setDelegate(host);
    EXPECT_EQ(without->delegate(), host);
    // This was the test's only strong reference. If the manager held its delegate strongly,
    // delegate() would still return the host.
    host.reset();
    EXPECT_FALSE(without->delegate());
}

TEST_F(Camera, DrawHandsTheBoxesToTheOverlay) {
    open(nullptr);
    // The count is taken just before drawing, so requests made during construction do not matter
    // and one draw must add exactly one.
    auto before = manager->overlayView()->displayRequests();
    manager->draw({ObjectOverlay{"", CGRect(1, 2, 3, 4), {0, 0}, UIColor::red(), nullptr}});
    ASSERT_THAT(manager->overlayView()->objectOverlays, SizeIs(1));
    EXPECT_EQ(manager->overlayView()->objectOverlays[0].borderRect, CGRect(1, 2, 3, 4));
    EXPECT_EQ(manager->overlayView()->displayRequests(), before + 1);
}

// ---- Frame delivery ----

TEST_F(Camera, DeliversEveryFrameOnTheFrameThreadThenCompletesOnTheMainQueue) {
    // Three different sizes, so each delivery can be matched to its source frame and a swapped
    // order would show.
    std::vector<cv::Mat> frames = {solid(64, 48), solid(32, 32), solid(20, 10)};
    ASSERT_EQ(open(FrameSource::memory(frames, "clip")), CameraConfiguration::success);
    RecordingCapture capture;
    attach(capture);
    std::vector<std::size_t> completed;
    std::vector<bool> completedOnMain;
    // The vectors need no lock: completions run on the main queue, which the test thread itself
    // runs, and the second vector checks just that.
    manager->setFrameCompletion([&](const FrameInfo& info, const cv::Mat& bgra) {
        completed.push_back(info.index);
        completedOnMain.push_back(DispatchQueue::isMainThread() && bgra.type() == CV_8UC4);
    });
    ASSERT_TRUE(manager->startRunning());
    runToEnd();

    EXPECT_TRUE(manager->isFinished());
    auto deliveries = capture.deliveries();
    ASSERT_THAT(deliveries, SizeIs(3));
    for (std::size_t i = 0; i < 3; ++i) {
        // The test thread acts as the main thread, so a different id shows that the frame came
        // from another thread.
        EXPECT_NE(deliveries[i].thread, std::this_thread::get_id());
        EXPECT_EQ(deliveries[i].original, frames[i].size());
        EXPECT_TRUE(deliveries[i].sameBuffer);  // no cropping asked for
        EXPECT_EQ(deliveries[i].frame.origin, "clip");
        EXPECT_EQ(deliveries[i].frame.index, i);
    }
    EXPECT_THAT(completed, ElementsAre(0, 1, 2));
    EXPECT_THAT(completedOnMain, ElementsAre(true, true, true));
}

TEST_F(Camera, CompletionRunsAfterTheFramesPostedWork) {
    ASSERT_EQ(open(FrameSource::memory({solid(8, 8), solid(8, 8)})), CameraConfiguration::success);
    std::vector<std::string> order;
    // The counter n is touched on the frame thread alone, while the order list is written by
    // blocks on the main queue, so neither needs a lock.
    struct Poster : CaptureDelegate {
        std::vector<std::string>* order;
        int n = 0;
        void readData(const std::shared_ptr<CVPixelBuffer>&, const std::shared_ptr<CVPixelBuffer>&) override {
            // The number is copied into the block, since n may have moved on by the time the main
            // queue runs it.
            int i = n++;
            DispatchQueue::main().async([this, i] { order->push_back("work " + std::to_string(i)); });
        }
    } poster;
    poster.order = &order;
    manager->setCaptureDelegate(&poster);
    manager->setFrameCompletion(
        [&](const FrameInfo& info, const cv::Mat&) { order.push_back("done " + std::to_string(info.index)); });
    ASSERT_TRUE(manager->startRunning());
    runToEnd();
    // The work is posted with async and not waited for, yet each frame's completion must follow it
    // and come before the next frame's work.
    EXPECT_THAT(order, ElementsAre("work 0", "done 0", "work 1", "done 1"));
}

TEST_F(Camera, UnusableFramesAreReportedAndSkipped) {
    // Mat takes rows before columns, so the grey frame of 10 rows and 12 columns is expected below
    // as Size(12, 10).
    cv::Mat grey(10, 12, CV_8UC1, cv::Scalar(100)), colour(6, 7, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::Mat floats(5, 5, CV_32FC4, cv::Scalar::all(0.5)), empty;
    // Opening succeeds although the first frame is unusable: frames are judged one at a time
    // during the run, and a bad one does not end it.
    ASSERT_EQ(open(FrameSource::memory({floats, grey, empty, colour})), CameraConfiguration::success);
    std::vector<std::string> lines;
    std::mutex m;
    // Log lines may come from the frame thread, so the mutex guards the list. The filter keeps
    // lines of other kinds out of the count.
    TNManager::shared().setLogCallback([&](const std::string& line, FUNTIONTYPE kind) {
        std::lock_guard<std::mutex> lock(m);
        if (kind == FUNTIONTYPE::camera) lines.push_back(line);
    });
    RecordingCapture capture;
    attach(capture);
    ASSERT_TRUE(manager->startRunning());
    runToEnd();
    auto deliveries = capture.deliveries();
    ASSERT_THAT(deliveries, SizeIs(2));
    EXPECT_EQ(deliveries[0].original, cv::Size(12, 10));
    // The single grey value is repeated in blue, green and red, and alpha is filled in as opaque.
    EXPECT_EQ(deliveries[0].croppedPixels.at<cv::Vec4b>(3, 3), cv::Vec4b(100, 100, 100, 255));
    EXPECT_EQ(deliveries[1].croppedPixels.at<cv::Vec4b>(2, 2), cv::Vec4b(1, 2, 3, 255));
    std::lock_guard<std::mutex> lock(m);
    // One line for the float frame and one for the empty frame; the two converted frames log
    // nothing of this kind.
    EXPECT_THAT(lines, SizeIs(2));
}

TEST_F(Camera, ReadsImageFilesFoldersAndVideos) {
    coretest::ScratchFolder folder;
    const auto dir = folder.path();
    // The files are written as c, a, b, with sizes that grow in name order. Deliveries of 10, 20
    // and 30 pixels therefore show that a folder is read sorted by name.
    cv::imwrite((dir / "c.png").string(), cv::Mat(30, 30, CV_8UC3, cv::Scalar(0, 0, 255)));
    cv::imwrite((dir / "a.png").string(), cv::Mat(10, 10, CV_8UC3, cv::Scalar(255, 0, 0)));
    cv::imwrite((dir / "b.jpg").string(), cv::Mat(20, 20, CV_8UC1, cv::Scalar(128)));
    std::ofstream(dir / "d.png") << "broken";
    std::ofstream(dir / "notes.txt") << "not an image";

    ASSERT_EQ(open(FrameSource::folder(dir.string())), CameraConfiguration::success);
    RecordingCapture capture;
    attach(capture);
    ASSERT_TRUE(manager->startRunning());
    runToEnd();
    auto deliveries = capture.deliveries();
    ASSERT_THAT(deliveries, SizeIs(3));  // d.png is unreadable, notes.txt is no image
    EXPECT_EQ(deliveries[0].original, cv::Size(10, 10));
    EXPECT_EQ(deliveries[1].original, cv::Size(20, 20));
    EXPECT_EQ(deliveries[2].original, cv::Size(30, 30));
    EXPECT_EQ(deliveries[0].frame.origin, (dir / "a.png").string());
    // An exact match is possible because PNG is lossless; the JPEG is checked by size alone.
    EXPECT_EQ(deliveries[2].croppedPixels.at<cv::Vec4b>(5, 5), cv::Vec4b(0, 0, 255, 255));
    manager.reset();

    ASSERT_EQ(open(FrameSource::imageFiles({(dir / "missing.png").string(), (dir / "c.png").string()})),
              CameraConfiguration::success);
    RecordingCapture files;
    attach(files);
    ASSERT_TRUE(manager->startRunning());
    runToEnd();
    ASSERT_THAT(files.deliveries(), SizeIs(1));
    // The missing file is skipped but still counts in the numbering, so c.png keeps its place as
    // index 1 in the list.
    EXPECT_EQ(files.deliveries()[0].frame.index, 1u);
    manager.reset();

    const auto clip = (dir / "clip.avi").string();
    cv::VideoWriter writer(clip, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(64, 48));
    // Writing the clip needs a codec that some OpenCV builds lack. The folder and file checks
    // above have already run by then.
    if (!writer.isOpened()) GTEST_SKIP() << "no video writer in this OpenCV build";
    for (int i = 0; i < 4; ++i) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(40 * i, 0, 0)));
    // Closes the file, so that the clip is complete before it is opened for reading.
    writer.release();
    ASSERT_EQ(open(FrameSource::video(clip)), CameraConfiguration::success);
    RecordingCapture video;
    attach(video);
    EXPECT_EQ(manager->sourceLength(), 4u);
    ASSERT_TRUE(manager->startRunning());
    runToEnd();
    ASSERT_THAT(video.deliveries(), SizeIs(4));
    EXPECT_EQ(video.deliveries()[3].original, cv::Size(64, 48));
}

// ---- Scan-window cropping ----

TEST_F(Camera, CroppedFrameIsTheScanWindowsPartWhenCroppingIsWanted) {
    // Windows are in preview points, expected parts in frame pixels. The window 50, 25, 100 x 50
    // doubles to 100, 50, 200 x 100. The one over the edge doubles to 300, 100, 200 x 200, of
    // which 100 x 100 lies inside the 400 x 200 frame. The default window 60, 10, 80 x 80 becomes
    // 120, 20, 160 x 160.
    struct Case {
        const char* name;
        bool overCropNeed;
        std::optional<CGRect> window;
        bool withScanWindow;
        cv::Rect expected;  // in frame pixels; the whole frame when no cropping applies
    };
    // Preview 200 x 100 over frames of 400 x 200: two frame pixels per point.
    const std::vector<Case> cases = {
        {"window inside", true, CGRect(50, 25, 100, 50), true, cv::Rect(100, 50, 200, 100)},
        {"window over the edge", true, CGRect(150, 50, 100, 100), true, cv::Rect(300, 100, 100, 100)},
        {"default window", true, std::nullopt, true, cv::Rect(120, 20, 160, 160)},
        {"cropping not wanted", false, CGRect(50, 25, 100, 50), true, cv::Rect(0, 0, 400, 200)},
        {"no scan window", true, std::nullopt, false, cv::Rect(0, 0, 400, 200)},
    };
    const cv::Mat frame = gradient(400, 200);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(nullptr, {200, 100}, c.overCropNeed, c.window, c.withScanWindow);
        // makeFrames is called directly on the test thread, so cropping is checked without a
        // source, a frame thread or a delegate.
        auto [original, cropped] = manager->makeFrames(frame);
        ASSERT_TRUE(original && cropped);
        EXPECT_EQ(original->width(), 400u);
        ASSERT_EQ(cv::Size(static_cast<int>(cropped->width()), static_cast<int>(cropped->height())),
                  c.expected.size());
        cv::Mat pixels(c.expected.size(), CV_8UC4, cropped->baseAddress(), cropped->bytesPerRow());
        // The infinity norm is the largest difference in any channel, so zero means that all
        // pixels match exactly.
        EXPECT_EQ(cv::norm(pixels, frame(c.expected), cv::NORM_INF), 0);
    }
}

TEST_F(Camera, MakeFramesRefusesWhatIsNoImage) {
    open(nullptr);
    // Four reasons to refuse: no pixels, a float type, an unsupported channel count and a width of
    // 20000. Both returned buffers must then be null.
    cv::Mat empty, floats(4, 4, CV_32FC4), twoChannels(4, 4, CV_8UC2), huge(1, 20000, CV_8UC4);
    for (const cv::Mat* m : {&empty, &floats, &twoChannels, &huge}) {
        auto [original, cropped] = manager->makeFrames(*m);
        EXPECT_FALSE(original);
        EXPECT_FALSE(cropped);
    }
}

// ---- Zoom ----

TEST_F(Camera, ZoomStepsUpToTheCapAndCountsRequestsPerOption) {
    open(nullptr);
    EXPECT_EQ(manager->currentZoomFactor(), 1.0);
    manager->enableZoom(ZoomOptions::autoZoom);
    EXPECT_EQ(manager->currentZoomFactor(), 1.5);
    manager->enableZoom(ZoomOptions::touchToZoom);
    EXPECT_EQ(manager->currentZoomFactor(), 2.0);
    // Thirty steps of 0.5 from 2.0 would reach 17, so the factor stops at 10. Requests made at the
    // cap are still counted: 1 + 30 = 31.
    for (int i = 0; i < 30; ++i) manager->enableZoom(ZoomOptions::autoZoom);
    EXPECT_EQ(manager->currentZoomFactor(), 10.0);
    EXPECT_EQ(manager->zoomRequests(ZoomOptions::autoZoom), 31u);
    EXPECT_EQ(manager->zoomRequests(ZoomOptions::touchToZoom), 1u);
    EXPECT_EQ(manager->zoomRequests(ZoomOptions::normal), 0u);
    // The normal option takes no step; it goes straight back to 1.0.
    manager->enableZoom(ZoomOptions::normal);
    EXPECT_EQ(manager->currentZoomFactor(), 1.0);
    manager->enableZoom(static_cast<ZoomOptions>(7));  // not an option: ignored
    EXPECT_EQ(manager->currentZoomFactor(), 1.0);
    EXPECT_EQ(manager->zoomRequests(static_cast<ZoomOptions>(7)), 0u);
}

// Frames whose top-left quadrant is red and the rest blue, zoomed 2x.
class ZoomedFrames : public Camera {
protected:
    // The base SetUp runs first, because it clears the configuration that open then sets.
    void SetUp() override {
        Camera::SetUp();
        open(nullptr, {100, 100});
        frame = cv::Mat(200, 200, CV_8UC4, cv::Scalar(255, 0, 0, 255));
        frame(cv::Rect(0, 0, 100, 100)).setTo(cv::Scalar(0, 0, 255, 255));
    }
    // The share of red pixels in the uncropped 200 x 200 frame, hence the division by 40000. The
    // colour range is wide enough to accept pixels slightly blended by scaling, and alpha is
    // ignored.
    double redShare() {
        auto [original, cropped] = manager->makeFrames(frame);
        cv::Mat pixels(200, 200, CV_8UC4, original->baseAddress(), original->bytesPerRow());
        cv::Mat red;
        cv::inRange(pixels, cv::Scalar(0, 0, 200, 0), cv::Scalar(60, 60, 255, 255), red);
        return cv::countNonZero(red) / 40000.0;
    }
    cv::Mat frame;
};

TEST_F(ZoomedFrames, AutomaticZoomEnlargesTheMiddle) {
    EXPECT_NEAR(redShare(), 0.25, 0.01);
    manager->enableZoom(ZoomOptions::autoZoom);
    manager->enableZoom(ZoomOptions::autoZoom);
    // At factor 2 the visible part runs from 50 to 150 on both axes. Red covers 50 to 100 of it,
    // which is 50 x 50 of 100 x 100, or 0.25. The tolerance is wider than before because enlarging
    // blurs the colour border.
    EXPECT_NEAR(redShare(), 0.25, 0.02);  // the middle 100 x 100 still shows a quarter of red
    auto [original, cropped] = manager->makeFrames(frame);
    EXPECT_EQ(original->width(), 200u);  // zoomed frames keep their size
}

TEST_F(ZoomedFrames, TouchZoomCentresOnTheLastTap) {
    // Taps are in preview points, two frame pixels each, so this one lands on pixel 20, 20. A 100
    // x 100 part centred there would start at -30; it is kept inside the frame and starts at 0,
    // which is exactly the red quadrant.
    manager->setTouchedPosition(CGPoint{10, 10});  // in the red quadrant, near the corner
    manager->enableZoom(ZoomOptions::touchToZoom);
    manager->enableZoom(ZoomOptions::touchToZoom);
    EXPECT_NEAR(redShare(), 1.0, 0.01);
    manager->setTouchedPosition(CGPoint{90, 90});
    // The third request makes the factor 2.5, so 80 x 80 pixels are visible. The tap lands on
    // pixel 180, 180 and the part, kept inside the frame, covers 120 to 200, all of it blue.
    manager->enableZoom(ZoomOptions::touchToZoom);
    EXPECT_NEAR(redShare(), 0.0, 0.01);
}

// ---- Stopping ----

TEST_F(Camera, StoppingFromTheMainThreadWhileAFrameWaitsForItDoesNotDeadlock) {
    std::vector<cv::Mat> frames(1000, solid(16, 16));
    ASSERT_EQ(open(FrameSource::memory(frames)), CameraConfiguration::success);
    RecordingCapture capture(true);
    attach(capture);
    // In its third frame the delegate has the main queue stop the camera before it waits for the main queue
    // itself: the stop must keep the queue running until the frame thread has ended.
    bool stopped = false;
    // Runs on the frame thread. A count of 2 means that two frames are finished and the third is
    // in progress, so the stop is posted exactly once.
    capture.beforeWait = [&] {
        if (capture.calls != 2) return;
        DispatchQueue::main().async([&] {
            manager->stopRunning();
            stopped = !manager->isRunning();
        });
    };
    ASSERT_TRUE(manager->startRunning());
    // The stop runs inside this call, on the test thread, so the plain bool is written and read by
    // one thread.
    DispatchQueue::main().runUntil([&] { return stopped; });
    EXPECT_FALSE(manager->isFinished());
    EXPECT_EQ(capture.calls, 3);  // the frame in progress was finished, no further one started
    // Runs whatever the stop left queued and checks the count again, so a late delivery would be
    // caught.
    DispatchQueue::main().drain();
    EXPECT_EQ(capture.calls, 3);
    const int delivered = 3;
    // The hook can be replaced without a lock because the frame thread has ended.
    capture.beforeWait = nullptr;

    // Starting again goes on with the next frame.
    ASSERT_TRUE(manager->startRunning());
    runToEnd();
    EXPECT_EQ(capture.calls, 1000);
    auto deliveries = capture.deliveries();
    // The fourth delivery must carry index 3: the restart neither repeats the frame finished
    // during the stop nor skips one.
    EXPECT_EQ(deliveries[static_cast<std::size_t>(delivered)].frame.index, static_cast<std::size_t>(delivered));
}

TEST_F(Camera, AClearedDelegateIsNeverCalledAgain) {
    std::vector<cv::Mat> frames(1000, solid(16, 16));
    ASSERT_EQ(open(FrameSource::memory(frames)), CameraConfiguration::success);
    RecordingCapture capture(true);
    attach(capture);
    // In its second frame the delegate has the main queue clear it, then waits for the main queue itself:
    // the clearing runs while the frame thread is inside the delegate and must wait that frame out.
    std::optional<bool> insideWhenCleared;
    // The value -1, like the empty optional above, shows that the clearing block never ran, so the
    // checks below cannot pass by accident.
    int callsWhenCleared = -1;
    capture.beforeWait = [&] {
        if (capture.calls != 1) return;
        DispatchQueue::main().async([&] {
            manager->setCaptureDelegate(nullptr);
            // Read right after setCaptureDelegate returns. If the call did not wait for the frame
            // in progress, this would still be true.
            insideWhenCleared = capture.inside.load();
            callsWhenCleared = capture.calls;
        });
    };
    ASSERT_TRUE(manager->startRunning());
    runToEnd();
    // Clearing the delegate does not stop the camera: the remaining 998 frames pass without being
    // delivered, and the run still ends normally.
    EXPECT_TRUE(manager->isFinished());
    EXPECT_EQ(insideWhenCleared, false);
    EXPECT_EQ(callsWhenCleared, 2);
    EXPECT_EQ(capture.calls, 2);
}

// A subclass that is its own capture delegate, as the scan manager is.
class SelfDelegatingCamera : public TirnavelCameraManager, public CaptureDelegate {
public:
    SelfDelegatingCamera(std::shared_ptr<UIView> preview, std::atomic<int>* calls)
        : TirnavelCameraManager(std::move(preview), ScannerMode::qrCode, OverlayViewApperance::none, false, nullptr,
                                nullptr, nullptr, nullptr, false),
          calls_(calls) {
        // Done in the constructor body, when the base class is complete. No frame can arrive yet,
        // as startRunning has not been called.
        setCaptureDelegate(this);
    }
    // The stop must happen in this destructor. By the time the base destructor runs, seen_ and
    // this class's readData are gone, while a frame thread could still be calling into them.
    ~SelfDelegatingCamera() override { stopRunning(); }
    void readData(const std::shared_ptr<CVPixelBuffer>&, const std::shared_ptr<CVPixelBuffer>&) override {
        // Touches a member from the main queue while the frame thread waits, so releasing the
        // object in the middle of a frame has something to go wrong with.
        DispatchQueue::main().sync([this] { seen_.push_back(1); });
        ++*calls_;
    }

private:
    // Points to a counter owned by the test, so it can still be read after the camera has been
    // destroyed.
    std::atomic<int>* calls_;
    std::vector<int> seen_;
};

TEST_F(Camera, ReleasingASelfDelegatingSubclassMidRunStopsItCleanly) {
    std::vector<cv::Mat> frames(1000, solid(16, 16));
    TirnavelPermissionManger::shared().configure({FrameSource::memory(frames), std::nullopt, true});
    ASSERT_EQ(TirnavelPermissionManger::shared().attemptToCameraConfigureSession(), CameraConfiguration::success);
    std::atomic<int> calls{0};
    auto camera = std::make_shared<SelfDelegatingCamera>(UIView::make(CGRect(0, 0, 100, 100)), &calls);
    ASSERT_TRUE(camera->startRunning());
    // Waits for two finished frames, so that the release falls in the middle of the run and not
    // before it begins.
    DispatchQueue::main().runUntil([&] { return calls >= 2; });
    // Drops the test's only reference, so the destructor runs here on the test thread, possibly
    // while the frame thread is waiting for the main queue. Stopping has to serve that wait or it
    // would never return.
    camera.reset();
    int after = calls;
    DispatchQueue::main().drain();
    EXPECT_EQ(calls, after);
    // Fewer than 1000 calls shows that the run was cut short and had not simply finished before
    // the release.
    EXPECT_LT(after, 1000);
}

}  // namespace
