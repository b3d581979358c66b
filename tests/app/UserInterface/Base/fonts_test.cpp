/*
 * Tests that the bundled Open Sans faces register with Qt, and that applicationFont maps a face
 * name to a family, weight and italic flag at a given pixel size.
 */
#include "UserInterface/Base/fonts.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>

#include <gtest/gtest.h>

namespace {

TEST(Fonts, RegistersTheTenStylesOfOpenSans)
{
    // The font list has ten names; registration reports failures through the optional error
    // string, and a repeat call still returns true.
    EXPECT_EQ(applicationFontNames().size(), 10);
    QString error;
    ASSERT_TRUE(registerApplicationFonts(&error)) << error.toStdString();
    EXPECT_TRUE(registerApplicationFonts()) << "a second registration does nothing";
    EXPECT_TRUE(QFontDatabase::families().contains("Open Sans"));
}

struct FontCase {
    const char* name;
    QFont::Weight weight;
    bool italic;
};

TEST(Fonts, LooksFontsUpByFamilyAndWeight)
{
    const FontCase cases[] = {
        {"OpenSans", QFont::Normal, false},          {"OpenSans-Regular", QFont::Normal, false},
        {"OpenSans-Light", QFont::Light, false},     {"OpenSans-Semibold", QFont::DemiBold, false},
        {"OpenSans-Bold", QFont::Bold, false},       {"OpenSans-ExtraBold", QFont::ExtraBold, false},
        {"OpenSans-Italic", QFont::Normal, true},    {"OpenSans-SemiboldItalic", QFont::DemiBold, true},
        {"OpenSans-Unknown", QFont::Normal, false},
    };
    // The last case expects an unknown suffix to give the regular, upright face.
    for (const auto& c : cases) {
        const QFont font = applicationFont(c.name, 14);
        EXPECT_EQ(font.pixelSize(), 14) << c.name;
        EXPECT_EQ(font.weight(), c.weight) << c.name;
        EXPECT_EQ(font.italic(), c.italic) << c.name;
        // QFontInfo reports the family actually resolved, so a system fallback font fails the
        // check even when weight and italic match.
        const QFontInfo info(font);
        EXPECT_EQ(info.family(), "Open Sans") << c.name << " resolves to " << info.family().toStdString();
        EXPECT_EQ(info.italic(), c.italic) << c.name;
    }
    // The weights are real faces, not one face drawn alike.
    const QString sample = "Tavlo messenger";
    EXPECT_NE(QFontMetrics(applicationFont("OpenSans-Light", 20)).horizontalAdvance(sample),
              QFontMetrics(applicationFont("OpenSans-ExtraBold", 20)).horizontalAdvance(sample));
}

}  // namespace
