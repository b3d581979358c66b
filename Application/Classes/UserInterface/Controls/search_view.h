#pragma once

#include <QString>
#include <QWidget>

class QLineEdit;
class SearchView;

class SearchViewDelegate {
public:
    virtual ~SearchViewDelegate() = default;
    virtual void searchViewDidBeginSearch(SearchView* view, const QString& text) = 0;
    virtual void searchViewDidChangeSearch(SearchView* view, const QString& text) = 0;
    virtual void searchViewDidEndSearch(SearchView* view, const QString& text) = 0;
};

// The search box above a list: a white strip with a grey line along its bottom and a
// field that reports its text to the delegate as the user begins, changes and ends a search.
class SearchView : public QWidget {
public:
    explicit SearchView(QWidget* parent = nullptr);

    void setPlaceholderText(const QString& text);
    QString placeholderText() const { return placeholderText_; }
    void setDelegate(SearchViewDelegate* delegate) { delegate_ = delegate; }
    QLineEdit* searchField() const { return searchField_; }
    QWidget* searchFieldContainer() const { return searchFieldContainer_; }

    void didClickSearchView();
    void shouldEnableSearchField(bool enable);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString placeholderText_;
    SearchViewDelegate* delegate_ = nullptr;
    QWidget* searchFieldContainer_;
    QLineEdit* searchField_;
    bool editing_ = false;
};
