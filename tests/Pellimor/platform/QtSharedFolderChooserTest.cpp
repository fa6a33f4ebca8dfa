// The shared-folder chooser as a person uses it, under Qt's offscreen
// platform: it opens without blocking, names the confirm button, and answers
// once with the folder picked or with nothing when cancelled.
#include "Pellimor/platform/QtSharedFolderChooser.hpp"

#include "support/TestEnvironment.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QPixmap>

#include <gtest/gtest.h>

namespace pellimor {
namespace {

QApplication& application() {
  static int argc = 1;
  static char name[] = "PellimorWidgetsTests";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication app(argc, argv);
  return app;
}

TEST(QtSharedFolderChooser, OpensWithoutBlockingAndAnswersWithTheFolderOrNothing) {
  application();
  zanvo::testing::TemporaryDirectory dir;
  std::filesystem::create_directory(dir.path() / "Pellimor Shared");
  std::filesystem::create_directory(dir.path() / "Elsewhere");
  QtSharedFolderChooser chooser;
  std::vector<std::optional<std::filesystem::path>> answers;
  chooser.choose(dir.path() / "Pellimor Shared", "Select Shared Root",
                 [&](std::optional<std::filesystem::path> chosen) { answers.push_back(chosen); });
  // open() has returned; nothing is answered until the person does.
  QFileDialog* dialog = chooser.dialog();
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
  EXPECT_TRUE(dialog->testOption(QFileDialog::ShowDirsOnly));
  EXPECT_EQ(dialog->labelText(QFileDialog::Accept), QStringLiteral("Select Shared Root"));
  EXPECT_EQ(dialog->directory().absolutePath().toStdString(), (dir.path() / "Pellimor Shared").string());
  QApplication::processEvents();
  dialog->grab().save(QStringLiteral("shared-folder-chooser.png"));

  // The person walks into another folder and confirms it.
  dialog->setDirectory(QString::fromStdString((dir.path() / "Elsewhere").string()));
  static_cast<QDialog*>(dialog)->accept();  // as the confirm button does
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0]);
  EXPECT_EQ(*answers[0], dir.path() / "Elsewhere");

  chooser.choose(dir.path(), "Select Shared Root",
                 [&](std::optional<std::filesystem::path> chosen) { answers.push_back(chosen); });
  ASSERT_TRUE(chooser.dialog());
  static_cast<QDialog*>(chooser.dialog())->reject();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_FALSE(answers[1]);
}

}  // namespace
}  // namespace pellimor
