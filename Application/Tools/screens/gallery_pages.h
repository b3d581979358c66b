#pragma once

#include "Core/voice_call_manager.h"

#include <QPixmap>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QWidget;

// One screen of the gallery: a name (the PNG's file name) and what draws it.
struct GalleryPage {
    QString name;
    std::function<QPixmap()> capture;
};

// Shows the widget (offscreen unless a display is in use), lets it settle and draws it.
QPixmap captureWidget(QWidget& widget);

std::vector<GalleryPage> galleryPages();
// The pages of the toolkit's base: navigation stacks, connection-error pane, split view,
// toolbar, loading indicator, alert.
std::vector<GalleryPage> basePages();

// Pages of other areas register themselves from their own *_pages.cpp file with a
// file-scope `GalleryRegistration`; they follow the toolkit's pages in name order of
// their area.
struct GalleryRegistration {
    GalleryRegistration(const char* area, std::vector<GalleryPage> (*pages)());
};

// Makes the shared call manager one that places no calls and records nothing, for pages
// that show call controls; `options` as the page needs them.
void useIdleVoiceCallManager(const VoiceCallManager::Options& options = {});

// Images that only interface files would name (the toolbar's and the modal buttons'),
// drawn for the gallery into a folder of its own.
void drawSampleImages(const QString& folder);
