/*
 * Lays out a header picture and six tappable tiles, then opens a page for the tile that is tapped.
 * viewDidLoad builds the tiles from a table that ties each image view to its place and its
 * handler. A handler works out the page's address, usually through serverPage, and hands it with a
 * new page controller to openTile, which opens it only if logTap agrees. The server address and
 * the stored credentials are read again at each tap, so a change to them reaches the next page
 * opened.
 */
#include "app/CenterPageContentViewController.h"

#include "app/AppDelegate.h"
#include "app/CommonViewController.h"
#include "app/Endpoints.h"
#include "app/PageOpening.h"
#include "platform/files/UserDefaults.h"
#include "platform/graphics/Image.h"

using namespace platform;

namespace tovaran {

namespace {

constexpr ViewAutoresizing kPictureFlexibleSize = kViewAutoresizingFlexibleWidth | kViewAutoresizingFlexibleHeight;

// A null imageName leaves the view without a picture, as the background needs. Interaction is
// switched on because the tiles' tap recognizers depend on their view receiving touches.
std::shared_ptr<ImageView> pictureView(const Rect& frame, const char* imageName) {
    auto view = std::make_shared<ImageView>(frame);
    if (imageName) view->image = Image::imageNamed(std::string(imageName) + ".png");
    view->userInteractionEnabled = true;
    view->autoresizingMask = kPictureFlexibleSize;
    return view;
}

// The credentials query of the stored seller.
std::string storedCredentials() {
    auto defaults = UserDefaults::standardUserDefaults();
    return credentialsQuery(defaults->stringForKey("username"), defaults->stringForKey("password"));
}

}  // namespace

// Positions are computed once from the bounds at load time; later size changes are left to the
// autoresizing masks. Subviews are added from back to front: background, header, tiles.
void CenterPageContentViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    const Rect bounds = view()->bounds();
    const double W = bounds.size.width, H = bounds.size.height;

    bgImageView = pictureView({0, 0, W, H}, nullptr);
    bgImageView->setBackgroundColor(Color::fromWhite(248.0 / 255));
    view()->addSubview(bgImageView);

    // The height follows from the width at a fixed 500:640 ratio, so a width of 320 gives a height
    // of 250 and the picture ends at y = 270.
    topImageView = pictureView({0, 20, W, W * 500 / 640}, "卖家个人中心_01");
    topImageView->setHidden(false);
    view()->addSubview(topImageView);

    // Three tiles fill the width, and the rows start 20 below the middle. With W = 320 and H = 568
    // a tile is about 106.7 by 120.2, row1 is 304 and row2 about 424.2, so the second row begins
    // exactly where the first ends.
    const double tileWidth = W / 3, tileHeight = W * 240 / 639;
    const double row1 = H / 2 + 20, row2 = H / 2 + tileHeight + 20;
    using Handler = void (CenterPageContentViewController::*)(GestureRecognizer&);
    // One row of the table. The field points at the controller's own member, so the loop below can
    // store the new view there.
    struct Tile {
        std::shared_ptr<ImageView>* field;
        const char* image;
        double x, y;
        Handler handler;
    };
    const Tile tiles[] = {
        {&bt1ImageView, "个人中心_06", 0, row1, &CenterPageContentViewController::handleSingleFingerBt1Event},
        {&bt2ImageView, "个人中心_08", tileWidth, row1, &CenterPageContentViewController::handleSingleFingerBt2Event},
        {&bt3ImageView, "个人中心_12", 2 * tileWidth, row1, &CenterPageContentViewController::handleSingleFingerBt3Event},
        {&bt4ImageView, "个人中心_16", 0, row2, &CenterPageContentViewController::handleSingleFingerBt4Event},
        {&bt5ImageView, "个人中心_18", tileWidth, row2, &CenterPageContentViewController::handleSingleFingerBt5Event},
        {&bt6ImageView, "config", 2 * tileWidth, row2, &CenterPageContentViewController::handleSingleFingerBt6Event},
    };
    // shared_from_this needs the controller to be owned by a shared_ptr already, so this can't
    // move into a constructor. The cast restores the type the handlers are members of.
    auto self = std::static_pointer_cast<CenterPageContentViewController>(shared_from_this());
    for (const Tile& tile : tiles) {
        *tile.field = pictureView({tile.x, tile.y, tileWidth, tileHeight}, tile.image);
        auto tap = std::make_shared<TapGestureRecognizer>(self, tile.handler);
        tap->numberOfTouchesRequired = 1;
        tap->numberOfTapsRequired = 1;
        tap->delegate = self;
        (*tile.field)->addGestureRecognizer(tap);
        view()->addSubview(*tile.field);
    }
}

// Runs at every appearance, not once at load, so the bar is hidden again when the user comes back
// from a page that showed it.
void CenterPageContentViewController::viewWillAppear(bool animated) {
    if (auto navigation = navigationController()) navigation->setNavigationBarHidden(true, animated);
    ViewController::viewWillAppear(animated);
}

// The pop gesture belongs to the navigation controller, not to this screen, so it stays disabled
// for screens pushed later until something enables it again.
void CenterPageContentViewController::viewDidAppear(bool animated) {
    ViewController::viewDidAppear(animated);
    if (auto navigation = navigationController()) {
        if (auto gesture = navigation->interactivePopGestureRecognizer()) gesture->setEnabled(false);
    }
}

namespace {

// Opens a tile's page: `path` under the server's base with `query`.
void openTile(CenterPageContentViewController& center, GestureRecognizer& sender,
              std::shared_ptr<CommonViewController> page, const std::string& address, const char* title) {
    // The page and its address are already built when this runs; if logTap returns false they are
    // simply dropped.
    if (!logTap(sender)) return;
    openPage(center.navigationController(), std::move(page), address, title);
}

// Without an app delegate the address is empty, and openTile still receives it.
std::string serverPage(const char* path, const std::string& query = {}) {
    auto delegate = AppDelegate::shared();
    if (!delegate) return {};
    return pageAddress(delegate->serverAddress(), delegate->serverVersion(), path, query);
}

}  // namespace

// The shop is the one tile with its own controller class, and it adds a search type to the
// credentials query.
void CenterPageContentViewController::handleSingleFingerBt1Event(GestureRecognizer& sender) {
    openTile(*this, sender, std::make_shared<ShopViewController>(),
             serverPage(kShopProductsPath, storedCredentials() + "&searchType=0"), "店铺");
}

void CenterPageContentViewController::handleSingleFingerBt2Event(GestureRecognizer& sender) {
    openTile(*this, sender, std::make_shared<CommonViewController>(), serverPage(kStockOrderListPath, storedCredentials()),
             "我的订单");
}

void CenterPageContentViewController::handleSingleFingerBt3Event(GestureRecognizer& sender) {
    openTile(*this, sender, std::make_shared<CommonViewController>(), serverPage(kMyIncomePath, storedCredentials()),
             "我的收入");
}

void CenterPageContentViewController::handleSingleFingerBt4Event(GestureRecognizer& sender) {
    openTile(*this, sender, std::make_shared<CommonViewController>(),
             serverPage(kOptionFeedbackPath, storedCredentials()), "意见反馈");
}

// The about address comes from aboutAddress and carries no credentials, so the delegate check of
// serverPage is repeated here.
void CenterPageContentViewController::handleSingleFingerBt5Event(GestureRecognizer& sender) {
    auto delegate = AppDelegate::shared();
    const std::string address = delegate ? aboutAddress(delegate->serverAddress(), delegate->serverVersion()) : "";
    openTile(*this, sender, std::make_shared<CommonViewController>(), address, "关于Tovaran");
}

// The settings page is requested with an empty query, without the stored credentials.
void CenterPageContentViewController::handleSingleFingerBt6Event(GestureRecognizer& sender) {
    openTile(*this, sender, std::make_shared<CommonViewController>(), serverPage(kSetUpPath), "设置");
}

// These handlers ignore logTap's answer and open no page.
void CenterPageContentViewController::handleDoubleFingerBt1Event(GestureRecognizer& sender) { logTap(sender, true); }
void CenterPageContentViewController::handleDoubleFingerBt2Event(GestureRecognizer& sender) { logTap(sender, true); }
void CenterPageContentViewController::handleDoubleFingerBt3Event(GestureRecognizer& sender) { logTap(sender, true); }
void CenterPageContentViewController::handleDoubleFingerBt4Event(GestureRecognizer& sender) { logTap(sender, true); }
void CenterPageContentViewController::handleDoubleFingerBt5Event(GestureRecognizer& sender) { logTap(sender, true); }
void CenterPageContentViewController::handleDoubleFingerBt6Event(GestureRecognizer& sender) { logTap(sender, true); }

}  // namespace tovaran
