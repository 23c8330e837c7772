// A test-only window for the host desk of the two-instance test: four
// coloured blocks and a text field; every change of the field's text is
// written to a file. It takes the keyboard focus when clicked, as a window
// manager would give it.
//   two-instance-desk FILE X Y
// The file is created (empty) once the window is on screen.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QPainter>
#include <QTimer>
#include <QWidget>

namespace {

// Block colours, left to right and top to bottom; each block 250×250 with a
// 20 px gap.
constexpr QRgb kBlocks[4] = {0xD03030, 0x30B040, 0x3050D0, 0xE0C020};
constexpr int kBlock = 250;
constexpr int kGap = 20;

class Desk final : public QWidget {
public:
    explicit Desk(std::string file) : file_(std::move(file)) {
        setObjectName(QStringLiteral("desk"));
        setWindowTitle(QStringLiteral("desk"));
        setFixedSize(2 * kBlock + kGap, 2 * kBlock + kGap + 100);
        field_ = new QLineEdit(this);
        field_->setGeometry(0, 2 * kBlock + 2 * kGap, width(), 60);
        QFont font = field_->font();
        font.setPixelSize(28);
        field_->setFont(font);
        field_->installEventFilter(this);
        connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) { save(text); });
    }

    void save(const QString& text) const {
        const std::string temporary = file_ + ".part";
        {
            std::ofstream out(temporary, std::ios::trunc | std::ios::binary);
            out << text.toStdString();
        }
        std::rename(temporary.c_str(), file_.c_str());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(0x202020));
        for (int i = 0; i < 4; ++i) {
            painter.fillRect((i % 2) * (kBlock + kGap), (i / 2) * (kBlock + kGap), kBlock, kBlock, QColor(kBlocks[i]));
        }
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == field_ && event->type() == QEvent::MouseButtonPress) {
            activateWindow();
            field_->setFocus();
        }
        return false;
    }

private:
    std::string file_;
    QLineEdit* field_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: two-instance-desk FILE X Y\n");
        return 2;
    }
    QApplication app(argc, argv);
    Desk desk(argv[1]);
    desk.move(std::atoi(argv[2]), std::atoi(argv[3]));
    desk.show();
    QTimer::singleShot(0, &desk, [&desk] { desk.save({}); });
    return app.exec();
}
