// Scanner modes 3 (select by tap), 4 (batch) and 5 (centre target): every region goes through the barcode
// reader once, the mode decides what it adds, and the frame ends with one delivery and one overlay call.
#include "SourceFiles/main/TirnavelCameraManager.hpp"

#include "Dispatch/DispatchQueue.hpp"
#include "Foundation/TextForm.hpp"
#include "SourceFiles/main/BarcodeReader.hpp"
#include "Foundation/Unicode.hpp"
#include "TirnavelCore/TNManager.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using TirnavelCore::ScannerMode;

// Compares by canonical equivalence, not by bytes, so an accented letter stored as one code point
// matches the same letter stored as base plus accent.
bool holds(const std::vector<std::string>& texts, const std::string& text) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return canonicallyEquivalent(t, text); });
}

}  // namespace

void TirnavelBarCodeManager::processResultForMultipleImages(const std::vector<Inference>& inference) {
    decodeZxingMultiple(inference);
}

// Two kinds of state meet here: frameCodes lives for this frame and feeds the overlay, while
// selectedResults_ and batchedInternces_ carry over from frame to frame and feed the deliveries.
void TirnavelBarCodeManager::decodeZxingMultiple(const std::vector<Inference>& inference) {
    std::vector<Inference> frameCodes;

    for (const Inference& region : inference) {
        Inference copy = region;
        const CGRect rect = copy.boundingRect;
        auto text = readBarcode(copy.outputImage).text;
        // A region that could not be read is left out of the frame's codes, so it gets no box and
        // does not change the selection or batch.
        if (!text) continue;
        copy.decodedResult = std::move(*text);
        const std::string& payload = *copy.decodedResult;

        switch (scannerType()) {
        case ScannerMode::oneOfMany: {
            // A tap inside the box toggles the code: the first adds its text to the selection, a
            // second on the same text removes it. Texts are compared because regions are built
            // anew for each frame.
            if (auto tap = touchedPosition(); tap && rect.contains(*tap)) {
                auto it = std::find_if(selectedResults_.begin(), selectedResults_.end(),
                                       [&](const std::string& t) { return canonicallyEquivalent(t, payload); });
                if (it != selectedResults_.end()) {
                    selectedResults_.erase(it);
                    copy.isSelected = false;
                } else {
                    selectedResults_.push_back(payload);
                    copy.isSelected = true;
                    TirnavelCore::TNManager::shared().setDecodeSucceeded(false);
                }
                // One tap serves one code.
                setTouchedPosition(std::nullopt);
            }
            // Restores the mark of a code chosen in an earlier frame, as the fresh region knows
            // nothing of it.
            if (holds(selectedResults_, payload)) copy.isSelected = true;
            // A sole region is shown as selected without a tap. This counts detected regions, so
            // with two regions of which one was readable, the rule does not apply.
            if (inference.size() == 1) copy.isSelected = true;
            frameCodes.push_back(copy);
            break;
        }
        case ScannerMode::pivotView: {
            // The preview view belongs to the main thread; the frame waits so the delivery below sees every
            // centred code.
            DispatchQueue::main().sync([&] {
                const auto view = previewView();
                // This return leaves only the block on the main queue; the loop goes on with the
                // next region. A code counts when its box covers the centre of the preview.
                if (!view || !rect.contains(view->center())) return;
                TirnavelCore::TNManager::shared().setDecodeSucceeded(true);
                frameCodes.push_back(copy);
            });
            break;
        }
        default: {
            // The batch keeps one entry per text, however many frames show it. The frame's own
            // list takes the code either way, so a code already in the batch still gets its box.
            const bool batched = std::any_of(batchedInternces_.begin(), batchedInternces_.end(),
                                             [&](const Inference& entry) {
                                                 return canonicallyEquivalent(entry.decodedResult, copy.decodedResult);
                                             });
            if (!batched) batchedInternces_.push_back(copy);
            frameCodes.push_back(copy);
            break;
        }
        }
    }

    switch (scannerType()) {
    case ScannerMode::oneOfMany:
        // Counts decoded codes, not regions: two regions with one readable text also end here, and
        // that text joins the selection without a tap.
        if (frameCodes.size() == 1) {
            // A lone decoded code is the answer itself, reported under its own kind.
            const Inference& entry = frameCodes.front();
            const std::string payload = entry.decodedResult.value_or("");
            if (!holds(selectedResults_, payload)) selectedResults_.push_back(payload);
            const ScannerMode kind =
                canonicallyEquivalent(entry.className, std::string("QR")) ? ScannerMode::qrCode : ScannerMode::barCode;
            deliver(payload, selectedResults_, nullptr, kind);
        } else {
            // With no or several decoded codes, the payload is the selection written as text, or
            // empty when nothing is selected; the list goes along in both cases.
            deliver(selectedResults_.empty() ? std::string() : TextForm::of(selectedResults_), selectedResults_,
                    nullptr);
        }
        break;
    case ScannerMode::pivotView:
        // When several codes cover the centre, the first in region order is reported.
        deliver(frameCodes.empty() ? std::string() : frameCodes.front().decodedResult.value_or(""), std::nullopt,
                nullptr);
        break;
    default: {
        // The entire batch is sent each time, not just the codes new in this frame.
        std::vector<std::string> payloads;
        payloads.reserve(batchedInternces_.size());
        for (const Inference& entry : batchedInternces_)
            if (entry.decodedResult) payloads.push_back(*entry.decodedResult);
        deliver(std::string(), payloads, nullptr);
        break;
    }
    }

    // Also called with an empty list, which clears the boxes left from the frame before.
    drawAfterPerformingCalculations(frameCodes, CGSize{0, 0}, true);
}
