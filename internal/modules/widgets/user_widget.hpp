#pragma once
// One saved dashboard card of one user, and the body of a layout save.

#include <cstdint>
#include <string>
#include <vector>

namespace taviro::modules::widgets {

// One row of t_user_widgets.
struct UserWidget {
    int64_t ID = 0;
    int64_t UserID = 0;
    std::string WidgetID;  // a card id of the catalogue, not validated
    int64_t Position = 0;  // 0 for the first card
    bool Enabled = false;
};
template <class F>
void Fields(F& f, UserWidget& w) {
    f("id", w.ID);
    f("user_id", w.UserID);
    f("widget_id", w.WidgetID);
    f("position", w.Position);
    f("enabled", w.Enabled);
}

// The most cards one dashboard layout holds; a save of more is refused as an invalid request. The
// catalogue offers a dozen or so cards, so this leaves room for every card several times over.
inline constexpr size_t kMaxLayoutCards = 100;

struct SaveWidgetsRequest {
    std::vector<std::string> Widgets;  // card ids in dashboard order
};
template <class F>
void Fields(F& f, SaveWidgetsRequest& r) {
    f("widgets", r.Widgets);
}

}  // namespace taviro::modules::widgets
