#include "app/ui/design_components.hpp"

#include <algorithm>

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/ui/zerav_theme.hpp"

namespace app {

class FlowLayout : public QLayout {
public:
    FlowLayout(QWidget* parent, bool alignRight, int spacing) : QLayout(parent), alignRight_(alignRight) {
        setSpacing(spacing);
        setContentsMargins(0, 0, 0, 0);
    }
    ~FlowLayout() override {
        while (QLayoutItem* item = takeAt(0)) delete item;
    }
    void addItem(QLayoutItem* item) override { items_.push_back(item); }
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override {
        return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
    }
    QLayoutItem* takeAt(int index) override {
        if (index < 0 || index >= count()) return nullptr;
        QLayoutItem* item = items_[static_cast<std::size_t>(index)];
        items_.erase(items_.begin() + index);
        return item;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    QSize sizeHint() const override { return minimumSize(); }
    QSize minimumSize() const override {
        QSize size;
        for (QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
        return size;
    }
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        arrange(rect, true);
    }

private:
    int arrange(const QRect& rect, bool place) const {
        const int gap = spacing();
        std::vector<std::vector<QLayoutItem*>> rows(1);
        int x = 0;
        for (QLayoutItem* item : items_) {
            if (item->isEmpty()) continue;
            const int w = item->sizeHint().width();
            if (x > 0 && x + w > rect.width()) {
                rows.emplace_back();
                x = 0;
            }
            rows.back().push_back(item);
            x += w + gap;
        }
        int y = rect.y();
        for (const auto& row : rows) {
            if (row.empty()) continue;
            int rowWidth = -gap;
            int rowHeight = 0;
            for (QLayoutItem* item : row) {
                rowWidth += item->sizeHint().width() + gap;
                rowHeight = std::max(rowHeight, item->sizeHint().height());
            }
            int left = alignRight_ ? rect.right() + 1 - rowWidth : rect.x();
            for (QLayoutItem* item : row) {
                if (place) item->setGeometry(QRect(QPoint(left, y), item->sizeHint()));
                left += item->sizeHint().width() + gap;
            }
            y += rowHeight + gap;
        }
        return y - gap - rect.y();
    }

    std::vector<QLayoutItem*> items_;
    bool alignRight_;
};

QWidget* makeWrappingRow(const std::vector<QWidget*>& items, bool alignRight, int spacing, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new FlowLayout(row, alignRight, spacing);
    for (QWidget* item : items) layout->addWidget(item);
    return row;
}

ZeravPanel::ZeravPanel(QWidget* content, QMargins padding, bool highlighted, QWidget* parent)
    : QFrame(parent), highlighted_(highlighted) {
    setObjectName(QStringLiteral("zeravPanel"));
    setAttribute(Qt::WA_StyledBackground, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding);
    if (content != nullptr) layout->addWidget(content);
}

void ZeravPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QLinearGradient gradient(box.topLeft(), box.bottomRight());
    if (highlighted_) {
        gradient.setColorAt(0.0, QColor::fromRgba(0xFF1C2534));
        gradient.setColorAt(0.5, QColor::fromRgba(0xFF171A20));
        gradient.setColorAt(1.0, QColor::fromRgba(0xFF15171B));
    } else {
        gradient.setColorAt(0.0, QColor::fromRgba(0xFF1B1E24));
        gradient.setColorAt(1.0, QColor::fromRgba(0xFF17191E));
    }
    p.setBrush(gradient);
    p.setPen(QPen(QColor::fromRgba(highlighted_ ? 0xFF354761 : 0xFF30353E), 1));
    p.drawRoundedRect(box, 12, 12);
}

ZeravIconBadge::ZeravIconBadge(QIcon icon, int size, QColor colour, QWidget* parent)
    : QWidget(parent), icon_(std::move(icon)), size_(size), colour_(colour) {
    setFixedSize(size, size);
}

void ZeravIconBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = colour_;
    fill.setAlphaF(0.1f);
    QColor border = colour_;
    border.setAlphaF(0.23f);
    const qreal radius = size_ * 0.26;
    p.setBrush(fill);
    p.setPen(QPen(border, 1));
    p.drawRoundedRect(QRectF(0.5, 0.5, size_ - 1.0, size_ - 1.0), radius, radius);
    const int iconSize = static_cast<int>(size_ * 0.48 + 0.5);
    const QRect iconRect((size_ - iconSize) / 2, (size_ - iconSize) / 2, iconSize, iconSize);
    icon_.paint(&p, iconRect);
}

ZeravSectionHeading::ZeravSectionHeading(QIcon icon, const QString& title, const QString& description, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    layout->addWidget(new ZeravIconBadge(std::move(icon)), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    auto* titleLabel = new QLabel(title);
    QFont titleFont = ZeravTheme::font(24);
    titleFont.setWeight(QFont::DemiBold);
    titleLabel->setFont(titleFont);
    titleLabel->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: 600;"));
    auto* descriptionLabel =
        new QLabel(QStringLiteral("<div style=\"line-height: 160%;\">%1</div>").arg(description.toHtmlEscaped()));
    descriptionLabel->setTextFormat(Qt::RichText);
    descriptionLabel->setWordWrap(true);
    descriptionLabel->setStyleSheet(QStringLiteral("font-size: 13px; color: #a6abb4;"));
    texts->addWidget(titleLabel);
    texts->addWidget(descriptionLabel);
    layout->addLayout(texts, 1);
}

SettingsEditorFrame::SettingsEditorFrame(QWidget* content, std::vector<QAbstractButton*> actions, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(content, 1);
    if (actions.empty()) return;
    auto* divider = new QFrame();
    divider->setObjectName(QStringLiteral("editorDivider"));
    divider->setProperty("divider", true);
    divider->setFixedHeight(1);
    layout->addWidget(divider);
    std::vector<QWidget*> items(actions.begin(), actions.end());
    QWidget* row = makeWrappingRow(items, true, 8);
    row->setObjectName(QStringLiteral("editorActions"));
    row->setContentsMargins(0, 12, 0, 0);
    layout->addWidget(row);
}

QLabel* makeErrorText(const QString& name) {
    auto* label = new QLabel();
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setProperty("error", true);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(ZeravTheme::kError).name()));
    return label;
}

}  // namespace app
