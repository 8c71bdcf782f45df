// What the wizard suites share: a tenant on the test server, the configuration
// in a temporary folder (QUILLFEED_CONFIG), and driving the window.
#pragma once

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "scoped_env.h"
#include "tenant/config.h"
#include "tenant/synckey.h"
#include "testsupport.h"
#include "ui/qt/wizard_window.h"
#include "ui_support.h"

namespace quillfeed::wizard {

inline std::filesystem::path corpus_company() {
  return quillfeed::testing::corpus_dir() / "softtrade";
}

class WizardTest : public ::testing::Test {
 public:
  void SetUp() override {
    quillfeed::testing::ensure_app();
    tenant = quillfeed::testing::provision_tenant();
    key = synckey::encode(tenant.slug, tenant.name, tenant.role, tenant.password, tenant.ref,
                          tenant.host);
  }

  // Every press is a second later than the one before: the tests press
  // faster than any person, and no two presses are one double click.
  std::unique_ptr<Wizard> open(install::Form form = install::native_form(),
                               run::Timings timings = {}) {
    WizardOptions options;
    options.form = std::move(form);
    options.timings = std::move(timings);
    options.clock = [now = std::make_shared<std::chrono::steady_clock::time_point>()] {
      return *now += std::chrono::seconds(1);
    };
    auto wizard = std::make_unique<Wizard>(std::move(options));
    wizard->root()->show();
    return wizard;
  }

  static void press(theme::RoundButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

  // Waits until the running check has ended (the hint is cleared then).
  static void wait_idle(const Wizard& wizard) {
    ASSERT_TRUE(quillfeed::testing::wait_until([&] { return wizard.hint().isEmpty(); }))
        << "still busy: " << wizard.hint().toStdString();
  }

  // Types a key on the Sync Key step and checks it.
  static void check_key(Wizard& wizard, const std::string& text) {
    ASSERT_EQ(wizard.model().step(), SYNC_KEY);
    wizard.key_entry()->setText(QString::fromStdString(text));
    press(wizard.step_button());
    wait_idle(wizard);
  }

  // Types a folder on the SoftTrade step and tests it.
  static void test_folder(Wizard& wizard, const std::string& folder) {
    ASSERT_EQ(wizard.model().step(), SOFTTRADE);
    wizard.folder_entry()->setText(QString::fromStdString(folder));
    press(wizard.step_button());
    wait_idle(wizard);
  }

  static std::string message(const Wizard& wizard) {
    return wizard.message()->text().toStdString();
  }
  static QColor message_colour(const Wizard& wizard) {
    return wizard.message()->palette().color(QPalette::WindowText);
  }

  quillfeed::testing::TempDir dir;
  const std::filesystem::path config_path = dir / "config.json";
  quillfeed::testing::ScopedEnv config_env{config::ENV_VAR, config_path.string()};
  quillfeed::testing::Tenant tenant;
  std::string key;
};

}  // namespace quillfeed::wizard
