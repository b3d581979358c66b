#include "UserInterface/ViewControllers/Panes/Onboarding/onboarding_panes.h"

#include "UserInterface/ViewControllers/Panes/Onboarding/splash_window_controller.h"

namespace {

class PlaceholderPane final : public ViewController {
public:
    explicit PlaceholderPane(QString name) : name_(std::move(name)) {}

protected:
    void loadView() override
    {
        auto* view = new SplashView();
        view->setObjectName(name_);
        setView(view);
    }

private:
    QString name_;
};

std::function<std::shared_ptr<ViewController>()> placeholder(const char* name)
{
    const QString className = QString::fromLatin1(name);
    return [className] { return std::make_shared<PlaceholderPane>(className); };
}

}  // namespace

OnboardingPanes& OnboardingPanes::shared()
{
    static OnboardingPanes panes{placeholder("SplashGoogleAuthenticationViewController"),
                                 placeholder("SplashAddFriendsViewController"),
                                 placeholder("SplashInviteFriendsViewController")};
    return panes;
}
