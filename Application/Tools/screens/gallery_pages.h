#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QWidget;

// One screen of the gallery: a name (the PNG's file name) and a builder of its widget.
struct GalleryPage {
    QString name;
    std::function<std::unique_ptr<QWidget>()> build;
};

std::vector<GalleryPage> galleryPages();

// Images that only interface files would name (the toolbar's and the modal buttons'),
// drawn for the gallery into a folder of its own.
void drawSampleImages(const QString& folder);
