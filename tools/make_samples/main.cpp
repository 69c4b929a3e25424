// tirnavel-make-samples: writes the bundled 1080p sample scenes (a QR code near, a QR code far, a rotated
// barcode, several codes, no code) as JPEG, then reads every code back with zxing-cpp as a check.
//   tirnavel-make-samples [--out DIR] [--backgrounds DIR]
// Backgrounds are photos from the mate-backgrounds package; a missing photo is replaced by a
// procedural surface, so the tool still runs (with different pictures) where the package is absent.

#include "Render.hpp"

#include <ZXing/BarcodeFormat.h>
#include <ZXing/DecodeHints.h>
#include <ZXing/ReadBarcode.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#ifndef TIRNAVEL_SAMPLES_DIR
#define TIRNAVEL_SAMPLES_DIR "samples"
#endif

namespace fs = std::filesystem;
using namespace samples;

namespace {

const cv::Size kFrame(1920, 1080);
const cv::Scalar kInk(40, 36, 32);

struct Scene {
    cv::Mat frame;  // CV_32FC3 until exposed
    std::vector<PlacedSymbol> symbols;
};

struct Context {
    fs::path backgrounds;

    // The photo, or a procedural surface when the photo is not installed.
    cv::Mat photo(const std::string& name, double fraction, double cx, double cy, cv::RNG& rng) const {
        cv::Mat window = photoWindow((backgrounds / name).string(), kFrame, fraction, cx, cy);
        if (!window.empty()) return window;
        std::fprintf(stderr, "make-samples: %s not found, using a plain surface\n", (backgrounds / name).c_str());
        return plaster(kFrame, cv::Scalar(150, 170, 180), rng);
    }

    cv::Mat tiled(const std::string& name, int tileWidth, cv::RNG& rng) const {
        cv::Mat window = photoTiled((backgrounds / name).string(), kFrame, tileWidth);
        if (!window.empty()) return window;
        std::fprintf(stderr, "make-samples: %s not found, using a plain surface\n", (backgrounds / name).c_str());
        return plaster(kFrame, cv::Scalar(150, 170, 180), rng);
    }
};

// Draws a symbol and records where it will land once the layer is placed.
struct PendingSymbol {
    std::string format, text;
    cv::Rect rect;  // layer pixels
};

PendingSymbol addSymbol(Layer& layer, const std::string& format, const std::string& text, cv::Point origin,
                        int maxWidth, int barHeight = 0) {
    const cv::Mat modules = renderSymbol(format, text);
    const cv::Rect rect = drawSymbol(layer, modules, origin, maxWidth, barHeight);
    if (rect.empty()) std::fprintf(stderr, "make-samples: %s \"%s\" does not fit\n", format.c_str(), text.c_str());
    return {format, text, rect};
}

void record(Scene& scene, const cv::Mat& H, const std::vector<PendingSymbol>& pending) {
    for (const auto& p : pending)
        if (!p.rect.empty()) scene.symbols.push_back({p.format, p.text, mapRect(H, p.rect)});
}

// Digits printed under a retail barcode, grouped as on a pack.
std::string eanDigits(const std::string& code) {
    return code.substr(0, 1) + "  " + code.substr(1, 6) + "  " + code.substr(7);
}

Layer pen() {
    Layer layer = Layer::card(cv::Size(900, 46), cv::Scalar(120, 52, 24), 22);
    cv::rectangle(layer.bgr, cv::Rect(0, 0, 170, 46), cv::Scalar(190, 190, 196), cv::FILLED);
    cv::rectangle(layer.bgr, cv::Rect(0, 8, 900, 6), cv::Scalar(170, 110, 80), cv::FILLED);  // highlight
    cv::rectangle(layer.bgr, cv::Rect(600, 6, 260, 10), cv::Scalar(200, 200, 205), cv::FILLED);  // clip
    return layer;
}

// A table card with a large QR code, held close and in focus; the garden behind is out of focus.
Scene qrNear(const Context& ctx) {
    cv::RNG rng(0x5a0001);
    Scene scene;
    scene.frame = ctx.photo("nature/Garden.jpg", 0.55, 0.35, 0.5, rng);
    cv::GaussianBlur(scene.frame, scene.frame, cv::Size(0, 0), 9);
    scene.frame *= 0.92;

    Layer card = Layer::card(cv::Size(1000, 1350), cv::Scalar(225, 240, 248), 30);
    const cv::Scalar teal(90, 96, 20);
    drawTextCentred(card, "TABLE 12", 500, 165, 95, teal, 7, cv::FONT_HERSHEY_DUPLEX);
    cv::line(card.bgr, {120, 205}, {880, 205}, teal, 4, cv::LINE_AA);
    std::vector<PendingSymbol> pending{
        addSymbol(card, "QRCode", "https://example.com/tirnavel/menu?table=12", {108, 250}, 790)};
    drawTextCentred(card, "Scan to see the menu", 500, 1150, 58, kInk, 3, cv::FONT_HERSHEY_DUPLEX);
    drawTextCentred(card, "Free Wi-Fi at the counter", 500, 1245, 40, cv::Scalar(110, 110, 110), 2);

    const auto quad = sheetQuad(card.size(), 0.46, {1010, 545}, -6, 0.06, 0.04);
    record(scene, place(scene.frame, card, quad, {0.45, 18, {14, 20}}), pending);
    light(scene.frame, rng, 0.9, 1.08, 0.2);
    scene.frame = toFloat(expose(scene.frame, {0.6, {0.97, 1.0, 1.04}, 2.2}, rng));
    return scene;
}

// A poster across the room: its QR code is some 75 pixels wide, small enough to count as far away.
Scene qrFar(const Context& ctx) {
    cv::RNG rng(0x5a0002);
    Scene scene;
    scene.frame = plaster(kFrame, cv::Scalar(200, 212, 222), rng);

    // Floor: the wood photo laid down as a plane going away from the camera.
    Layer floor = Layer::card(cv::Size(1600, 900), cv::Scalar(120, 150, 175), 0);
    const cv::Mat wood = photoWindow((ctx.backgrounds / "nature/Wood.jpg").string(), floor.size(), 1.0, 0.5, 0.5);
    if (!wood.empty()) wood.convertTo(floor.bgr, CV_8UC3);
    place(scene.frame, floor, {{-300, 905}, {2220, 905}, {3400, 1500}, {-1480, 1500}});
    Layer skirting = Layer::card(cv::Size(2000, 40), cv::Scalar(236, 240, 242), 0);
    place(scene.frame, skirting, {{-20, 872}, {1940, 872}, {1940, 906}, {-20, 906}}, {0.3, 4, {0, 3}});

    Layer poster = Layer::card(cv::Size(1200, 1700), cv::Scalar(244, 246, 247), 0);
    const cv::Mat dune = photoWindow((ctx.backgrounds / "nature/Dune.jpg").string(), cv::Size(1100, 800), 0.7,
                                     0.5, 0.55);
    if (!dune.empty()) dune.convertTo(poster.bgr(cv::Rect(50, 50, 1100, 800)), CV_8UC3);
    drawTextCentred(poster, "DUNE WALK", 600, 1020, 130, cv::Scalar(40, 60, 90), 11, cv::FONT_HERSHEY_DUPLEX);
    drawTextCentred(poster, "Saturday 10:00", 600, 1135, 62, kInk, 4, cv::FONT_HERSHEY_DUPLEX);
    drawTextCentred(poster, "Meet at the visitor centre", 600, 1220, 50, kInk, 3);
    drawText(poster, "Scan for", {80, 1450}, 50, kInk, 3);
    drawText(poster, "the trail map", {80, 1520}, 50, kInk, 3);
    std::vector<PendingSymbol> pending{addSymbol(poster, "QRCode", "https://example.com/dunes", {850, 1330}, 300)};
    const auto posterQuad = sheetQuad(poster.size(), 0.25, {820, 430}, 0.5, 0.05, 0.01);
    record(scene, place(scene.frame, poster, posterQuad, {0.25, 4, {3, 4}}), pending);

    // A framed picture beside it: a printed thing with no code.
    Layer picture = Layer::card(cv::Size(760, 560), cv::Scalar(30, 30, 30), 0);
    const cv::Mat storm = photoWindow((ctx.backgrounds / "nature/Storm.jpg").string(), cv::Size(680, 480), 0.8,
                                      0.5, 0.5);
    if (!storm.empty()) storm.convertTo(picture.bgr(cv::Rect(40, 40, 680, 480)), CV_8UC3);
    place(scene.frame, picture, sheetQuad(picture.size(), 0.42, {1420, 400}, 0, 0.1, 0.0), {0.35, 6, {5, 7}});

    light(scene.frame, rng, 0.82, 1.05, 0.3);
    scene.frame = toFloat(expose(scene.frame, {0.75, {1.0, 1.0, 1.02}, 2.6}, rng));
    return scene;
}

// A tea box on a table, turned about 20 degrees, its retail barcode on a white label.
Scene barcodeRotated(const Context& ctx) {
    cv::RNG rng(0x5a0003);
    Scene scene;
    scene.frame = ctx.photo("nature/Wood.jpg", 0.6, 0.5, 0.6, rng);
    cv::multiply(scene.frame, cv::Scalar(0.9, 0.97, 1.05), scene.frame);

    Layer top = Layer::card(cv::Size(1100, 760), cv::Scalar(52, 92, 34), 6);
    drawText(top, "NORDLY", {70, 190}, 120, cv::Scalar(235, 245, 245), 10, cv::FONT_HERSHEY_DUPLEX);
    drawText(top, "Green tea - 20 bags", {75, 280}, 50, cv::Scalar(200, 225, 215), 3);
    cv::rectangle(top.bgr, cv::Rect(460, 370, 600, 360), cv::Scalar(246, 248, 248), cv::FILLED);
    const std::string ean = "5901234123457";
    std::vector<PendingSymbol> pending{addSymbol(top, "EAN-13", ean, {522, 400}, 480, 240)};
    drawTextCentred(top, eanDigits(ean), 760, 700, 38, kInk, 2);
    const auto topQuad = sheetQuad(top.size(), 0.7, {930, 470}, 20, 0.04, 0.05);

    // The box's front face hangs off the top face's lower edge, a little darker; seen from above and in
    // front, its upright edges point down the picture.
    Layer side = Layer::card(cv::Size(1100, 160), cv::Scalar(40, 72, 26), 4);
    drawText(side, "NET WT 40 g", {70, 100}, 44, cv::Scalar(190, 210, 200), 2);
    const cv::Point2f down(-6, 88);
    const std::vector<cv::Point2f> sideQuad{topQuad[3], topQuad[2], topQuad[2] + down, topQuad[3] + down};
    place(scene.frame, side, sideQuad, {0.5, 22, {22, 26}});
    record(scene, place(scene.frame, top, topQuad, {0.3, 14, {10, 14}}), pending);

    place(scene.frame, pen(), sheetQuad({900, 46}, 0.55, {1560, 820}, -35, 0, 0), {0.4, 6, {6, 8}});

    light(scene.frame, rng, 0.88, 1.1, 0.2);
    scene.frame = toFloat(expose(scene.frame, {0.7, {0.98, 1.0, 1.03}, 2.2}, rng));
    return scene;
}

// A parcel on the lawn: a shipping label with a Code 128 and a QR code, and a retail sticker with an EAN-13.
Scene severalCodes(const Context& ctx) {
    cv::RNG rng(0x5a0004);
    Scene scene;
    // The meadow photo is a close-up: shrunk and mirrored so the blades match the parcel's scale.
    scene.frame = ctx.tiled("nature/GreenMeadow.jpg", 1350, rng);
    cv::GaussianBlur(scene.frame, scene.frame, cv::Size(0, 0), 2.5);

    cv::Mat board = cardboard(cv::Size(1600, 1100), rng);
    // Packing tape down the right-hand side.
    cv::Mat tape = board(cv::Rect(1240, 0, 150, 1100));
    cv::addWeighted(tape, 0.55, cv::Mat(tape.size(), tape.type(), cv::Scalar(150, 185, 205)), 0.45, 0, tape);

    // The label is drawn on its own sheet so the parcel's texture does not show through it.
    Layer label = Layer::card(cv::Size(1000, 780), cv::Scalar(247, 248, 248), 4);
    drawText(label, "SHIP TO", {40, 70}, 34, cv::Scalar(90, 90, 90), 2);
    drawText(label, "A. Reader", {40, 140}, 46, kInk, 3);
    drawText(label, "12 Harbour Lane", {40, 200}, 40, kInk, 2);
    drawText(label, "Port Ellis PE4 2QT", {40, 260}, 40, kInk, 2);
    drawText(label, "1 of 1   2.4 kg", {40, 330}, 34, cv::Scalar(90, 90, 90), 2);
    cv::line(label.bgr, {30, 385}, {970, 385}, kInk, 3);
    const std::string tracking = "TN2026004817";
    std::vector<PendingSymbol> labelSymbols{
        addSymbol(label, "QRCode", "https://example.com/track/" + tracking, {640, 30}, 330),
        addSymbol(label, "Code128", tracking, {60, 430}, 830, 230)};
    drawTextCentred(label, tracking, 490, 730, 40, kInk, 3);

    Layer sticker = Layer::card(cv::Size(600, 390), cv::Scalar(250, 250, 250), 14);
    const std::string ean = "4006381333931";
    std::vector<PendingSymbol> stickerSymbols{addSymbol(sticker, "EAN-13", ean, {62, 40}, 480, 250)};
    drawTextCentred(sticker, eanDigits(ean), 300, 345, 36, kInk, 2);

    // Labels go onto the parcel first, then the parcel into the frame; symbol corners follow both steps.
    const std::vector<cv::Point2f> labelQuad{{80, 90}, {1080, 96}, {1076, 876}, {76, 870}};
    const cv::Mat labelOnParcel = place(board, label, labelQuad, {0.2, 3, {2, 3}});
    const auto stickerQuad = sheetQuad(sticker.size(), 0.9, {1310, 890}, -5, 0, 0);
    const cv::Mat stickerOnParcel = place(board, sticker, stickerQuad, {0.2, 3, {2, 3}});
    Layer parcel;
    board.convertTo(parcel.bgr, CV_8UC3);
    parcel.alpha = Layer::card(parcel.bgr.size(), cv::Scalar::all(0), 10).alpha;

    const auto parcelQuad = sheetQuad(parcel.size(), 0.62, {930, 545}, -4, 0.05, 0.08);
    const cv::Mat H = place(scene.frame, parcel, parcelQuad, {0.5, 22, {20, 26}});
    record(scene, H * labelOnParcel, labelSymbols);
    record(scene, H * stickerOnParcel, stickerSymbols);

    light(scene.frame, rng, 0.9, 1.1, 0.15);
    scene.frame = toFloat(expose(scene.frame, {0.65, {1.0, 1.0, 1.02}, 1.8}, rng));
    return scene;
}

// A receipt held over the flower bed: print, rules and a logo, but no code.
Scene noCode(const Context& ctx) {
    cv::RNG rng(0x5a0005);
    Scene scene;
    scene.frame = ctx.photo("nature/LadyBird.jpg", 0.7, 0.55, 0.45, rng);
    cv::GaussianBlur(scene.frame, scene.frame, cv::Size(0, 0), 6);

    Layer receipt = Layer::card(cv::Size(900, 1250), cv::Scalar(240, 244, 246), 6);
    const cv::Scalar green(60, 120, 40);
    cv::circle(receipt.bgr, {450, 130}, 70, green, 8, cv::LINE_AA);
    cv::ellipse(receipt.bgr, {450, 130}, {22, 50}, 35, 0, 360, green, cv::FILLED, cv::LINE_AA);
    drawTextCentred(receipt, "NORDLY TEA HOUSE", 450, 290, 56, kInk, 4, cv::FONT_HERSHEY_DUPLEX);
    drawTextCentred(receipt, "THANK YOU", 450, 370, 44, kInk, 2);
    cv::line(receipt.bgr, {60, 420}, {840, 420}, kInk, 2);
    const std::vector<std::pair<std::string, std::string>> lines{
        {"2 x Green tea", "4.80"}, {"1 x Oat biscuit", "2.10"}, {"1 x Lemon cake", "3.40"}, {"Service", "0.00"}};
    int y = 500;
    for (const auto& [item, price] : lines) {
        drawText(receipt, item, {70, y}, 38, kInk, 2);
        drawText(receipt, price, {720, y}, 38, kInk, 2);
        y += 75;
    }
    cv::line(receipt.bgr, {60, y - 20}, {840, y - 20}, kInk, 2);
    drawText(receipt, "TOTAL", {70, y + 50}, 46, kInk, 3, cv::FONT_HERSHEY_DUPLEX);
    drawText(receipt, "10.30", {700, y + 50}, 46, kInk, 3, cv::FONT_HERSHEY_DUPLEX);
    drawTextCentred(receipt, "Order 48213   16/12 12:40", 450, y + 160, 34, cv::Scalar(90, 90, 90), 2);
    drawTextCentred(receipt, "See you again soon", 450, y + 230, 34, cv::Scalar(90, 90, 90), 2);

    place(scene.frame, receipt, sheetQuad(receipt.size(), 0.66, {900, 540}, 8, -0.05, 0.06), {0.4, 16, {12, 18}});

    light(scene.frame, rng, 0.9, 1.08, 0.2);
    scene.frame = toFloat(expose(scene.frame, {0.6, {0.98, 1.0, 1.03}, 2.0}, rng));
    return scene;
}

double longestEdge(const std::vector<cv::Point2f>& quad) {
    double best = 0;
    for (std::size_t i = 0; i < quad.size(); ++i) best = std::max(best, cv::norm(quad[i] - quad[(i + 1) % quad.size()]));
    return best;
}

ZXing::Result readGrey(const cv::Mat& grey, ZXing::BarcodeFormats formats) {
    ZXing::DecodeHints hints;
    hints.setFormats(formats);
    hints.setTryHarder(true);
    hints.setTryRotate(true);
    const ZXing::ImageView view(grey.data, grey.cols, grey.rows, ZXing::ImageFormat::Lum,
                                static_cast<int>(grey.step));
    return ZXing::ReadBarcode(view, hints);
}

// Reads each symbol back from the written file, in a window around where it was placed.
bool check(const fs::path& file, const std::vector<PlacedSymbol>& symbols) {
    const cv::Mat written = cv::imread(file.string(), cv::IMREAD_GRAYSCALE);
    if (written.empty()) {
        std::fprintf(stderr, "make-samples: cannot read back %s\n", file.c_str());
        return false;
    }
    bool ok = true;
    if (symbols.empty()) {
        const auto result = readGrey(written, ZXing::BarcodeFormat::Any);
        std::printf("  no code: %s\n", result.isValid() ? ("reads \"" + result.text() + "\"").c_str() : "none read");
        return !result.isValid();
    }
    for (const auto& s : symbols) {
        const cv::Rect box = cv::boundingRect(s.quad);
        const int pad = std::max(box.width, box.height) / 4 + 8;
        const cv::Rect window = cv::Rect(box.x - pad, box.y - pad, box.width + 2 * pad, box.height + 2 * pad) &
                                cv::Rect(0, 0, written.cols, written.rows);
        const cv::Mat crop = written(window).clone();
        const auto result = readGrey(crop, ZXing::BarcodeFormatFromString(s.format));
        const bool same = result.isValid() && result.text() == s.text;
        ok = ok && same;
        std::printf("  %-8s %-44s %4.0f px across, box %dx%d at (%d,%d): %s\n", s.format.c_str(),
                    ("\"" + s.text + "\"").c_str(), longestEdge(s.quad), box.width, box.height, box.x, box.y,
                    same ? "reads back" : "DOES NOT READ BACK");
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path out = TIRNAVEL_SAMPLES_DIR;
    Context ctx{"/usr/share/backgrounds/mate"};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--out" || arg == "--backgrounds") && i + 1 < argc) {
            (arg == "--out" ? out : ctx.backgrounds) = argv[++i];
        } else {
            std::fprintf(stderr, "usage: tirnavel-make-samples [--out DIR] [--backgrounds DIR]\n");
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec) {
        std::fprintf(stderr, "make-samples: cannot create %s: %s\n", out.c_str(), ec.message().c_str());
        return 1;
    }

    const std::vector<std::pair<std::string, std::function<Scene(const Context&)>>> scenes{
        {"01-qr-near.jpg", qrNear},
        {"02-qr-far.jpg", qrFar},
        {"03-barcode-rotated.jpg", barcodeRotated},
        {"04-several-codes.jpg", severalCodes},
        {"05-no-code.jpg", noCode}};
    bool ok = true;
    for (const auto& [name, make] : scenes) {
        const Scene scene = make(ctx);
        cv::Mat bgr;
        scene.frame.convertTo(bgr, CV_8UC3);
        const fs::path file = out / name;
        if (!cv::imwrite(file.string(), bgr, {cv::IMWRITE_JPEG_QUALITY, 90, cv::IMWRITE_JPEG_OPTIMIZE, 1})) {
            std::fprintf(stderr, "make-samples: cannot write %s\n", file.c_str());
            return 1;
        }
        std::printf("%s  %dx%d  %ju KB\n", file.c_str(), bgr.cols, bgr.rows,
                    static_cast<std::uintmax_t>(fs::file_size(file, ec) / 1024));
        ok = check(file, scene.symbols) && ok;
    }
    return ok ? 0 : 1;
}
