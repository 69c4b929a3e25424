/*
 * Draws image patches filled with random lines of print. Typefaces::find sorts font files into two
 * lists; printedTextPatch picks one file, gets its loaded face for the current thread and fills
 * the patch with words, figures or ideographs. Random choices all come from the caller's Rng, so
 * adding or reordering a draw changes everything drawn after it.
 */
#include "PrintedText.hpp"

#include "Files.hpp"
#include "SceneRandom.hpp"

#include <opencv2/freetype.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

namespace scenegen {
namespace {

using namespace draw;

// Goes by the file name alone, ignoring case: "NotoSansCJK-Regular.ttc" matches "cjk". A font with
// none of these tags counts as latin, whatever glyphs it holds.
bool holdsCJK(const std::string& fileName) {
    std::string n = fileName;
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* tag : {"wqy", "cjk", "uming", "ukai", "droidsansfallback", "unifont"})
        if (n.find(tag) != std::string::npos) return true;
    return false;
}

// FreeType faces are not shared between threads; each thread opens the files it uses once.
cv::freetype::FreeType2* face(const std::string& file) {
    thread_local std::map<std::string, cv::Ptr<cv::freetype::FreeType2>> open;
    auto it = open.find(file);
    if (it == open.end()) {
        cv::Ptr<cv::freetype::FreeType2> f;
        try {
            f = cv::freetype::createFreeType2();
            f->loadFontData(file, 0);
        } catch (const cv::Exception&) {
            // The null pointer is stored too, so a file that cannot be loaded is tried once per
            // thread and then keeps giving nullptr.
            f.release();
        }
        it = open.emplace(file, f).first;
    }
    // The map keeps ownership; the pointer must not be freed or handed to another thread.
    return it->second.get();
}

// Writes at most three bytes, so c must not exceed 0xFFFF; the callers stay within 0x9FA5. For
// example, 0x5143 becomes E5 85 83.
void appendUtf8(std::string& s, char32_t c) {
    if (c < 0x80) {
        s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (c >> 6)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xE0 | (c >> 12)));
        s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string words(Rng& rng) {
    static const std::string vowels = "aeiouy", consonants = "bcdfghjklmnprstvwz";
    std::string line;
    const bool caps = chance(rng, 0.2);
    for (int w = 0, n = randint(rng, 1, 8); w < n; ++w) {
        if (w) line.push_back(' ');
        for (int i = 0, len = randint(rng, 1, 10); i < len; ++i) {
            // Mostly alternating consonants and vowels, so lines read like words rather than noise.
            const std::string& from = (i % 2 == 0) == chance(rng, 0.7) ? consonants : vowels;
            char c = from[static_cast<std::size_t>(randint(rng, 0, static_cast<int>(from.size()) - 1))];
            if (caps || (i == 0 && chance(rng, 0.3))) c = static_cast<char>(c - 'a' + 'A');
            line.push_back(c);
        }
        if (chance(rng, 0.1)) line.push_back(chance(rng, 0.5) ? ',' : '.');
    }
    return line;
}

// Lines of the kind printed beside codes: ISBN and reference numbers, prices, dates, weights, addresses.
std::string figures(Rng& rng) {
    char buf[96];
    auto d = [&](int lo, int hi) { return randint(rng, lo, hi); };
    switch (randint(rng, 0, 7)) {
    // The digits are drawn freely, so the last one is not a computed check digit.
    case 0: std::snprintf(buf, sizeof buf, "ISBN 978-%d-%04d-%04d-%d", d(0, 9), d(0, 9999), d(0, 9999), d(0, 9)); break;
    case 1: std::snprintf(buf, sizeof buf, "%s %d.%02d", chance(rng, 0.5) ? "$" : "EUR", d(0, 999), d(0, 99)); break;
    // Days stop at 28 so that the date exists in every month.
    case 2: std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d(1990, 2030), d(1, 12), d(1, 28)); break;
    case 3: std::snprintf(buf, sizeof buf, "Tel. %03d %03d %04d", d(0, 999), d(0, 999), d(0, 9999)); break;
    case 4: std::snprintf(buf, sizeof buf, "No. %06d  Lot %c%04d", d(0, 999999), 'A' + d(0, 25), d(0, 9999)); break;
    case 5: std::snprintf(buf, sizeof buf, "%d g  %d kcal", d(5, 999), d(10, 900)); break;
    case 6: std::snprintf(buf, sizeof buf, "www.%s.com", words(rng).substr(0, 12).c_str()); break;
    default: std::snprintf(buf, sizeof buf, "%d %d %d", d(0, 99999), d(0, 99999), d(0, 999)); break;
    }
    return buf;
}

std::string ideographs(Rng& rng) {
    std::string line;
    for (int i = 0, n = randint(rng, 2, 12); i < n; ++i) appendUtf8(line, static_cast<char32_t>(randint(rng, 0x4E00, 0x9FA5)));
    if (chance(rng, 0.4)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, ": %d.%02d", randint(rng, 1, 999), randint(rng, 0, 99));
        line += buf;
        appendUtf8(line, 0x5143);  // yuan
    }
    return line;
}

}  // namespace

Typefaces Typefaces::find(const std::vector<std::string>& folders) {
    Typefaces t;
    // Only the file name is tested, so a folder called "cjk" does not affect the fonts inside it.
    for (const auto& f : filesUnder(folders, {".ttf", ".otf", ".ttc"}))
        (holdsCJK(std::filesystem::path(f).filename().string()) ? t.cjk : t.latin).push_back(f);
    return t;
}

cv::Mat printedTextPatch(Rng& rng, int side, const Typefaces& faces) {
    if (faces.empty()) return {};
    // When just one list has fonts, that list is used and no random number is drawn; with both,
    // cjk is chosen about three times in ten.
    const bool cjk = !faces.cjk.empty() && (faces.latin.empty() || chance(rng, 0.3));
    const auto& files = cjk ? faces.cjk : faces.latin;
    cv::freetype::FreeType2* ft = face(files[static_cast<std::size_t>(randint(rng, 0, static_cast<int>(files.size()) - 1))]);
    // A font that would not load gives an empty Mat, just as having no fonts does, so callers must
    // be ready for one.
    if (!ft) return {};

    const int w = side, h = std::max(8, static_cast<int>(side * uni(rng, 0.3, 1.2)));
    cv::Scalar paper = paperColour(rng), ink = inkColour(rng);
    if (chance(rng, 0.25)) std::swap(paper, ink);  // light print on a dark label
    cv::Mat p(h, w, CV_8UC3, paper);
    const int lineH = std::max(6, static_cast<int>(w / uni(rng, 3, 16)));
    const int glyphH = std::max(5, static_cast<int>(lineH * uni(rng, 0.6, 0.9)));
    const int kind = randint(rng, 0, 2);  // words, figures or a mix, line by line
    // y marks the foot of a line, so the first one starts a full line height down. A low patch can
    // stay blank: with side 160, h may be 48 while lineH is 53.
    for (int y = lineH; y <= h; y += lineH + randint(rng, 0, lineH / 3)) {
        const bool figure = kind == 1 || (kind == 2 && chance(rng, 0.5));
        // Ideographs are chosen only with a cjk face, since a latin one may lack the glyphs;
        // figures are drawn with either.
        const std::string line = figure ? figures(rng) : cjk ? ideographs(rng) : words(rng);
        ft->putText(p, line, cv::Point(randint(rng, 0, std::max(0, w / 6)), y), glyphH, ink, -1, cv::LINE_AA, true);
    }
    return p;
}

}  // namespace scenegen
