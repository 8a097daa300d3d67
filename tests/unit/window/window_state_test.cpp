// The saved window state file: one entry per label, written back without losing the others, and
// unusable content ignored instead of failing start-up.
#ifdef VARNEL_WITH_GTK

#include <gtest/gtest.h>

#include "common/harness.hpp"
#include "shell/gtk_window_state.hpp"

namespace {

namespace gtk = varnel::shell::gtk;
using varnel::testing::TempDir;

TEST(WindowStateFile, KeepsOtherLabelsAndSkipsWhatItCannotUse) {
    TempDir dir;
    auto file = dir.path() / "app" / gtk::kWindowStateFile;
    struct Case {
        const char* content;
        std::size_t usable;
    };
    for (const Case& c : {Case{"not json", 0}, Case{"[1,2]", 0},
                          Case{R"({"a": {"width": 10}, "b": {"width": 5, "height": 6, "maximized": true,
                                "visible": false, "decorations": false, "fullscreen": false}})",
                               1}}) {
        varnel::testing::write_file(file, c.content);
        EXPECT_EQ(gtk::load_window_states(file).size(), c.usable) << c.content;
    }

    gtk::SavedWindowState main{1200, 800, 10, 20, false, true, true, false};
    gtk::save_window_state(file, "main", main);
    auto all = gtk::load_window_states(file);
    ASSERT_EQ(all.size(), 2u);  // "b" survives, "main" is added
    const auto& m = all.at("main");
    EXPECT_EQ(std::make_tuple(m.width, m.height, *m.x, *m.y, m.maximized, m.visible, m.decorations, m.fullscreen),
              std::make_tuple(1200, 800, 10, 20, false, true, true, false));
    EXPECT_FALSE(all.at("b").x.has_value());
    EXPECT_TRUE(all.at("b").maximized);
}

}  // namespace

#endif  // VARNEL_WITH_GTK
