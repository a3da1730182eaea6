/*
 * Image buttons that pick one of four pixmaps by state, plus a helper for a style-sheet focus ring
 * and a push button that shows the pointing-hand cursor. StateImageButton keeps two switches
 * apart: usable_, set by its owner, and the widget's own enabled state. Its mouse and key handlers
 * ignore input while it is not usable. look() combines these switches with a pressed flag
 * (tracking_) and a pointer-hover flag (focus_), and drawLook paints the result. TCImageButton and
 * TypeButton recolour their child label from look() before each paint. A default button reacts to
 * Return through a window-wide QShortcut that exists only while it is the default.
 */
#include "ui/widgets/ImageButtons.h"

#include "ui/kit/Fonts.h"
#include "ui/kit/NamedImages.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QShortcut>
#include <QStyleOptionButton>

namespace salvor::widgets {

namespace {
// A missing name gives a null pixmap. A null normal image later makes look() return Platform.
QPixmap imageNamed(const QString& name) {
    return kit::hasNamedImage(name) ? kit::namedPixmap(name) : QPixmap();
}

// A label inside a button would take the button's text role (ButtonText)
// and ignore the colour set here: it is told to draw with WindowText.
QLabel* buttonLabel(QWidget* button) {
    auto* label = new QLabel(button);
    label->setForegroundRole(QPalette::WindowText);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

void setTextColor(QLabel* label, const QColor& c) {
    // paintEvent calls this on every paint, so the early return keeps the label's palette from
    // being set again when the colour has not changed.
    if (!label || label->palette().color(QPalette::WindowText) == c) return;
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, c);
    label->setPalette(pal);
}

QColor typeTitleColor() { return QColor(141, 150, 185); }
// Lighter under the pointer, so that the hover look stays readable on the dark page.
QColor typeHoverColor() { return QColor::fromRgbF(175 / 255.f, 186 / 255.f, 219 / 255.f, 0.8f); }
} // namespace

QColor focusRingColor() { return QColor(90, 160, 255); }

void setFocusRing(QPushButton* button, const QString& style, const QColor& ring) {
    // The transparent 2px border is always there, so gaining focus only changes its colour and the
    // content never shifts. ring.name() is #rrggbb, so any alpha in ring is dropped.
    button->setFlat(false); // a flat button's frame is never drawn, the ring with it
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: 2px solid transparent;"
                                         " border-radius: 4px; %1 } QPushButton:focus { border-color: %2; }")
                              .arg(style, ring.name()));
}

// ---- StateImageButton ------------------------------------------------------

StateImageButton::StateImageButton(QWidget* parent, bool usable) : QAbstractButton(parent), usable_(usable) {
    // A usable button takes Tab focus; a button that is not usable, such as one made by
    // fromDescription, takes none.
    updateFocusPolicy();
}

void StateImageButton::setImageFromFileNormalName(const QString& normal, const QString& active, const QString& hover,
                                                  const QString& disable) {
    normal_ = imageNamed(normal);
    active_ = imageNamed(active);
    hover_ = imageNamed(hover);
    disable_ = imageNamed(disable);
    // TypeButton keeps its fixed rect. Otherwise the drawn area is the normal image's size at the
    // top left in device-independent pixels: a 200x60 pixmap at ratio 2 gives 100x30. A missing
    // normal image gives an empty rect.
    if (!fixedDstRect_) dstRect_ = QRect(QPoint(0, 0), normal_.deviceIndependentSize().toSize());
    update();
}

void StateImageButton::setButtonEnabled(bool usable) {
    usable_ = usable;
    updateFocusPolicy();
    // repaint draws at once, so the disabled image appears without waiting for the event loop.
    repaint();
}

void StateImageButton::updateFocusPolicy() { setFocusPolicy(usable_ ? Qt::TabFocus : Qt::NoFocus); }

void StateImageButton::setDefaultButton(bool yes) {
    // A non-null shortcut_ is the default state, so setting the same state again does nothing.
    if (yes == isDefaultButton()) return;
    if (!yes) {
        delete shortcut_;
        shortcut_ = nullptr;
        return;
    }
    shortcut_ = new QShortcut(this);
    shortcut_->setKeys({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
    shortcut_->setContext(Qt::WindowShortcut);
    // The shortcut is live for the whole window, so a hidden or unusable default button must not
    // click.
    connect(shortcut_, &QShortcut::activated, this, [this] {
        if (usable_ && isEnabled() && isVisible()) click();
    });
}

StateImageButton::Look StateImageButton::look() const {
    // The order matters: with no normal image the style's plain look wins even when disabled,
    // disabled wins over pressed, and pressed wins over hover. focus_ is the pointer-hover flag,
    // not keyboard focus.
    if (normal_.isNull()) return Look::Platform;
    if (!isEnabled() || !usable_) return Look::Disabled;
    if (tracking_) return Look::Pressed;
    return focus_ ? Look::Hover : Look::Normal;
}

QPixmap StateImageButton::lookImage() const {
    switch (look()) {
    case Look::Pressed: return active_;
    case Look::Hover: return hover_;
    case Look::Normal: return normal_;
    case Look::Disabled: return disable_;
    case Look::Platform: break;
    }
    return {};
}

void StateImageButton::drawLook(QPainter& p) {
    // The plain look is the style's push button with the button's text, drawn sunken while it is
    // down.
    if (look() == Look::Platform) {
        QStyleOptionButton opt;
        opt.initFrom(this);
        opt.text = text();
        if (isDown()) opt.state |= QStyle::State_Sunken;
        style()->drawControl(QStyle::CE_PushButton, &opt, &p, this);
        return;
    }
    const QPixmap image = lookImage();
    // The whole image is scaled into dstRect_, whatever its own size.
    if (!image.isNull()) p.drawPixmap(QRectF(dstRect_), image, QRectF(image.rect()));
    if (hasFocus()) {
        // The keyboard's place: a ring around the whole button, clear on the dark pages.
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(focusRingColor(), 2));
        p.setBrush(Qt::NoBrush);
        // The 2px pen is inset by 1px so that the whole stroke stays inside the widget.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
        p.restore();
    }
}

void StateImageButton::mousePressEvent(QMouseEvent* event) {
    // An ignored press passes on to the parent widget.
    if (!usable_) { // ignored entirely: no highlight, no action
        event->ignore();
        return;
    }
    // tracking_ is set only on an enabled button, so a disabled one never shows the pressed image.
    if (isEnabled()) {
        tracking_ = true;
        repaint();
    }
    QAbstractButton::mousePressEvent(event);
}

void StateImageButton::mouseReleaseEvent(QMouseEvent* event) {
    // A press that began while usable is still finished after usable turns false, so tracking_ is
    // cleared and the pressed image goes.
    if (!usable_ && !tracking_) {
        event->ignore();
        return;
    }
    QAbstractButton::mouseReleaseEvent(event);
    tracking_ = false;
    repaint();
}

void StateImageButton::keyPressEvent(QKeyEvent* event) {
    if (!usable_) {
        event->ignore();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void StateImageButton::keyReleaseEvent(QKeyEvent* event) {
    // As with the mouse, a key press already under way is let through to its release so the button
    // does not stay down.
    if (!usable_ && !isDown()) {
        event->ignore();
        return;
    }
    QAbstractButton::keyReleaseEvent(event);
}

void StateImageButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    if (!isEnabled()) return; // a disabled button takes no hover
    focus_ = true;
    repaint();
}

void StateImageButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    // Leaving always clears the hover flag, even when entering set none.
    focus_ = false;
    repaint();
}

void StateImageButton::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    // look() depends on isEnabled(), so an enabled change needs a repaint.
    if (event->type() == QEvent::EnabledChange) update();
}

// ---- TCImageButton ---------------------------------------------------------

TCImageButton* TCImageButton::fromDescription(QWidget* parent) { return new TCImageButton(parent, false); }

void TCImageButton::setTextWithName(const QString& text, const QRect& frame) {
    // frame only sizes the image area. The label is laid out from the widget's current size: at a
    // height of 30 it sits at y = (30 - 18) / 2 = 6.
    dstRect_ = QRect(QPoint(0, 0), frame.size());
    if (!textField_) textField_ = buttonLabel(this);
    textField_->setGeometry(0, (height() - 18) / 2, width(), 18);
    textField_->setFont(kit::systemFont(14));
    textField_->setAlignment(Qt::AlignCenter);
    textField_->setText(text);
    // The button's own text is set too, so text() and the plain look carry the same words.
    setText(text);
    setTextColor(textField_, labelColor());
    textField_->show();
}

bool TCImageButton::takesReturn(const QKeyEvent* event) const {
    // The keypad modifier is masked out, so keypad Enter counts as a plain key.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    return plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && isUsable() && isEnabled();
}

bool TCImageButton::event(QEvent* event) {
    // Accepting the override stops the window's Return shortcut of a default button, and the key
    // then arrives here as a key press.
    if (event->type() == QEvent::ShortcutOverride && takesReturn(static_cast<QKeyEvent*>(event))) {
        event->accept();
        return true;
    }
    return StateImageButton::event(event);
}

void TCImageButton::keyPressEvent(QKeyEvent* event) {
    if (!takesReturn(event)) {
        StateImageButton::keyPressEvent(event);
        return;
    }
    // Auto-repeat is ignored, so holding Return clicks once.
    if (!event->isAutoRepeat()) click();
    event->accept();
}

QColor TCImageButton::labelColor() const { return look() == Look::Disabled ? QColor(Qt::gray) : QColor(Qt::white); }

void TCImageButton::paintEvent(QPaintEvent*) {
    // The colour follows look(), which changes with hover, press and enabled state, so it is set
    // before every paint.
    setTextColor(textField_, labelColor());
    QPainter p(this);
    drawLook(p);
}

// ---- TypeButton ------------------------------------------------------------

TypeButton::TypeButton(QWidget* parent) : TypeButton(parent, true) {}

TypeButton::TypeButton(QWidget* parent, bool usable) : StateImageButton(parent, usable) {
    // The picture has a fixed place, 50x50 at x 20. fixedDstRect_ keeps setImageFromFileNormalName
    // from replacing it.
    dstRect_ = QRect(20, 0, 50, 50);
    fixedDstRect_ = true;
}

TypeButton* TypeButton::fromDescription(QWidget* parent) { return new TypeButton(parent, false); }

void TypeButton::setTextWithName(const QString& title) {
    select_ = true;
    if (!textField_) textField_ = buttonLabel(this);
    // This layout is for a 90-wide button: the title at y 51 to 68 under the 50-high picture, and
    // the 16px check mark centred at (90 - 16) / 2 = 37.
    textField_->setGeometry(0, 51, 90, 17);
    textField_->setFont(kit::systemFont(14));
    textField_->setAlignment(Qt::AlignCenter);
    textField_->setText(title);
    setText(title);
    setTextColor(textField_, titleColor());
    textField_->show();
    if (!checkBox_) checkBox_ = new QLabel(this);
    checkBox_->setGeometry(37, 74, 16, 16);
    checkBox_->setAttribute(Qt::WA_TransparentForMouseEvents);
    checkBox_->setPixmap(kit::namedPixmap(QStringLiteral("checkbox_yes")));
    checkBox_->show();
}

void TypeButton::changeSelect(bool selected) {
    select_ = selected;
    // Before setTextWithName has made the check mark, only the flag changes.
    if (checkBox_)
        checkBox_->setPixmap(kit::namedPixmap(selected ? QStringLiteral("checkbox_yes") : QStringLiteral("checkbox_no")));
}

QColor TypeButton::titleColor() const {
    switch (look()) {
    case Look::Hover: return typeHoverColor();
    case Look::Disabled: return Qt::gray;
    // Pressed and Normal both use the plain title colour.
    default: return typeTitleColor();
    }
}

void TypeButton::paintEvent(QPaintEvent*) {
    setTextColor(textField_, titleColor());
    QPainter p(this);
    drawLook(p);
}

// ---- VXHandButton ----------------------------------------------------------

void VXHandButton::enterEvent(QEnterEvent* event) {
    QPushButton::enterEvent(event);
    // The hand shows only while the pointer is over the button; leaving sets the arrow back.
    setCursor(Qt::PointingHandCursor);
}

void VXHandButton::leaveEvent(QEvent* event) {
    QPushButton::leaveEvent(event);
    setCursor(Qt::ArrowCursor);
}

} // namespace salvor::widgets
