// Boxes over the preview for the regions of an outcome. All view work runs on the main queue.
#include "SourceFiles/main/TirnavelCameraManager.hpp"

#include "Dispatch/DispatchQueue.hpp"
#include "Foundation/TextForm.hpp"
#include "TirnavelCore/ImageConversions.hpp"
#include "TirnavelCore/TNManager.hpp"
#include "UIKit/UIFont.hpp"

using TirnavelCore::ObjectOverlay;
using TirnavelCore::ScannerMode;

namespace {

std::shared_ptr<UIColor> boxColor(ScannerMode mode, std::size_t listLength, const std::optional<bool>& isSelected,
                                  bool isValidResult) {
    if (!isValidResult) return UIColor::clear();
    // Only a choice among several codes shows which are not selected.
    if (mode == ScannerMode::oneOfMany && listLength != 1 && !isSelected.value_or(false))
        return TirnavelCore::drovantaMultiBoundingBoxColor();
    return TirnavelCore::drovantaBoundingBoxColor();
}

}  // namespace

void TirnavelBarCodeManager::drawAfterPerformingCalculations(const std::vector<Inference>& onInferences,
                                                             CGSize withImageSize, bool isValidResult) {
    const auto font = UIFont::systemFont(14, UIFontWeightMedium);
    // The steps run later on the main queue; a manager released by then has nothing left to draw on.
    const std::weak_ptr<TirnavelCameraManager> weakManager = weak_from_this();
    auto& mainQueue = DispatchQueue::main();

    mainQueue.async([weakManager] {
        const auto manager = weakManager.lock();
        if (!manager) return;
        if (const auto overlay = manager->overlayView()) {
            overlay->objectOverlays.clear();
            overlay->setNeedsDisplay();
        }
    });
    if (onInferences.empty()) return;

    const auto boxes = std::make_shared<std::vector<ObjectOverlay>>();
    const std::size_t listLength = onInferences.size();
    for (const Inference& inference : onInferences) {
        mainQueue.async([weakManager, region = inference, listLength, isValidResult, font, boxes] {
            const auto manager = weakManager.lock();
            if (!manager) return;
            ObjectOverlay box{"", region.boundingRect, CGSize{0, 0},
                              boxColor(manager->scannerType(), listLength, region.isSelected, isValidResult),
                              font};
            TirnavelCore::TNManager::shared().print("BOUNDING Rect: " + TextForm::of(box.borderRect),
                                                    TirnavelCore::FUNTIONTYPE::overlay);
            boxes->push_back(std::move(box));
        });
    }
    mainQueue.async([weakManager, boxes] {
        if (const auto manager = weakManager.lock()) manager->draw(*boxes);
    });
}
