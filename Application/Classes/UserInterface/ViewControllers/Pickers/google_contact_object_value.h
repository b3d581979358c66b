#pragma once

#include "Core/Google/google_contact.h"

#include <QMetaType>
#include <QPixmap>
#include <QString>

#include <memory>
#include <mutex>
#include <vector>

// One row of the friend pickers: a Google contact entry, one identity of it with that
// identity's key (identity selection only), the photo once fetched and whether the row is
// ticked. Safe to read and change from any thread.
class GoogleContactObjectValue {
public:
    static std::shared_ptr<GoogleContactObjectValue> objectValueWithContact(GoogleContactPtr contact);

    GoogleContactPtr contact() const;
    void setContact(GoogleContactPtr contact);
    QString identity() const;
    void setIdentity(const QString& identity);
    QString publicKey() const;
    void setPublicKey(const QString& publicKey);
    QPixmap image() const;
    void setImage(const QPixmap& image);
    bool selection() const;
    void setSelection(bool selection);

private:
    mutable std::mutex mutex_;
    GoogleContactPtr contact_;
    QString identity_;
    QString publicKey_;
    QPixmap image_;
    bool selection_ = false;
};

using GoogleContactObjectValuePtr = std::shared_ptr<GoogleContactObjectValue>;
// What a search of the Google contacts finds.
using GoogleContactList = std::vector<GoogleContactPtr>;

Q_DECLARE_METATYPE(GoogleContactObjectValuePtr)
Q_DECLARE_METATYPE(GoogleContactList)
