#pragma once
// Modal alerts: the title as the message, the text as the information, one "OK" button.

#include <QString>

class QWidget;

class J8MessageBox {
public:
    static void showWarningMessageBox(const QString& text, const QString& title,
                                      QWidget* parent = nullptr);
    static void showSuccessMessageBox(const QString& text, const QString& title,
                                      QWidget* parent = nullptr);
};
