// The open API's ready-made requests (placeholder bodies: being written).
#include "FinchSDK/FNHttpRequest.h"
#include "FinchSDK/FinchUser.h"

namespace finch {

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForRepostAStatus(const std::optional<std::string>&, const std::optional<std::string>&, const std::optional<std::string>&, const FNHttpParams&, const std::shared_ptr<platform::OperationQueue>&, CompletionHandler) {
    return nullptr;
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForStatusIDsFromCurrentUser(const std::optional<std::string>&, const std::optional<std::string>&, const FNHttpParams&, const std::shared_ptr<platform::OperationQueue>&, CompletionHandler) {
    return nullptr;
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForShareAStatus(const std::optional<std::string>&, const std::shared_ptr<FNImageObject>&, const std::optional<std::string>&, const std::optional<std::string>&, const FNHttpParams&, const std::shared_ptr<platform::OperationQueue>&, CompletionHandler) {
    return nullptr;
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForFriendsListOfUser(const std::optional<std::string>&, const std::optional<std::string>&, const FNHttpParams&, const std::shared_ptr<platform::OperationQueue>&, UserListHandler) {
    return nullptr;
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForFriendsUserIDListOfUser(const std::optional<std::string>&, const std::optional<std::string>&, const FNHttpParams&, const std::shared_ptr<platform::OperationQueue>&, CompletionHandler) {
    return nullptr;
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForCommonFriendsListBetweenUser(const std::optional<std::string>&, const std::optional<std::string>&, const std::optional<std::string>&, const FNHttpParams&, const std::shared_ptr<platform::OperationQueue>&, UserListHandler) {
    return nullptr;
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForBilateralFriendsListOfUser(const std::optional<std::string>&, const std::optional<std::string>&, const FNHttpParams&, const std::shared_ptr<platform::OperationQueue>&, UserListHandler) {
    return nullptr;
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForFollowersListOfUser(const std::optional<std::string>&, const std::optional<std::string>&, const FNHttpParams&, const std::shared_ptr<platform::OperationQueue>&, UserListHandler) {
    return nullptr;
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForFollowersUserIDListOfUser(const std::optional<std::string>&, const std::optional<std::string>&, const FNHttpParams&, const std::shared_ptr<platform::OperationQueue>&, CompletionHandler) {
    return nullptr;
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForActiveFollowersListOfUser(const std::optional<std::string>&, const std::optional<std::string>&, const FNHttpParams&, const std::shared_ptr<platform::OperationQueue>&, UserListHandler) {
    return nullptr;
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForBilateralFollowersListOfUser(const std::optional<std::string>&, const std::optional<std::string>&, const FNHttpParams&, const std::shared_ptr<platform::OperationQueue>&, UserListHandler) {
    return nullptr;
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForFriendshipDetailBetweenTargetUser(const std::optional<std::string>&, const std::optional<std::string>&, const std::optional<std::string>&, const FNHttpParams&, const std::shared_ptr<platform::OperationQueue>&, CompletionHandler) {
    return nullptr;
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForFollowAUser(const std::optional<std::string>&, const std::optional<std::string>&, const FNHttpParams&, const std::shared_ptr<platform::OperationQueue>&, UserHandler) {
    return nullptr;
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForCancelFollowAUser(const std::optional<std::string>&, const std::optional<std::string>&, const FNHttpParams&, const std::shared_ptr<platform::OperationQueue>&, UserHandler) {
    return nullptr;
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForRemoveFollowerUser(const std::optional<std::string>&, const std::optional<std::string>&, const FNHttpParams&, const std::shared_ptr<platform::OperationQueue>&, UserListHandler) {
    return nullptr;
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForInviteBilateralFriend(const std::optional<std::string>&, const std::optional<std::string>&, const std::optional<std::string>&, const std::optional<std::string>&, const std::optional<std::string>&, const std::shared_ptr<platform::OperationQueue>&, SenderRecipientHandler) {
    return nullptr;
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForUserProfile(const std::optional<std::string>&, const std::optional<std::string>&, const FNHttpParams&, const std::shared_ptr<platform::OperationQueue>&, UserHandler) {
    return nullptr;
}

std::shared_ptr<FNHttpRequest> FNHttpRequest::requestForRenewAccessTokenWithRefreshToken(const std::optional<std::string>&, const std::shared_ptr<platform::OperationQueue>&, CompletionHandler) {
    return nullptr;
}

}  // namespace finch
