#include "Models/contact_model.h"
#include "Models/message_model.h"
#include "Models/model.h"

#include "app/support/model_keys.h"

#include <gtest/gtest.h>

using tavlo::test::fresh_public_key;

TEST(Model, BothMapsAreEmptyAndEachIsOneSharedObject)
{
    EXPECT_TRUE(Model::propertyMap().isEmpty());
    EXPECT_TRUE(Model::arrayMap().isEmpty());
    EXPECT_EQ(&Model::propertyMap(), &ContactModel::propertyMap());
    EXPECT_EQ(&ContactModel::propertyMap(), &MessageModel::propertyMap());
    EXPECT_EQ(&Model::arrayMap(), &MessageModel::arrayMap());
    EXPECT_NE(&Model::propertyMap(), &Model::arrayMap());
}

TEST(MemoizedModel, TheBaseHasNoTableAndCannotForget)
{
    try {
        MemoizedModel::memoizedModels();
        FAIL() << "expected std::logic_error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "MemoizedModel +memoizedModels: should not be invoked.");
    }
    struct Bare : MemoizedModel {};
    Bare bare;
    try {
        bare.forget();
        FAIL() << "expected std::logic_error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "MemoizedModel -forget: should not be invoked.");
    }
}

TEST(MemoizedModel, OneKeyGivesOneObjectUntilForgotten)
{
    const QString key = fresh_public_key();
    auto first = ContactModel::modelForPublicKey(key);
    auto second = ContactModel::modelForPublicKey(key);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    first->setNickname(QStringLiteral("Ada"));
    EXPECT_EQ(second->nickname(), QStringLiteral("Ada"));

    first->forget();
    EXPECT_EQ(ContactModel::modelForID(key), nullptr);
    auto fresh = ContactModel::modelForPublicKey(key);
    EXPECT_NE(fresh, first);
    EXPECT_EQ(fresh->nickname(), std::nullopt);
    EXPECT_FALSE(fresh->isBlocked());
    // The forgotten object still works for whoever holds it.
    EXPECT_EQ(first->nickname(), QStringLiteral("Ada"));
}

TEST(MemoizedModel, LookUpNeverCreatesAndMemoizeReplaces)
{
    const QString key = fresh_public_key();
    EXPECT_EQ(ContactModel::modelForID(key), nullptr);
    EXPECT_EQ(ContactModel::modelForID(key), nullptr);

    auto first = ContactModel::modelForPublicKey(key);
    auto other = ContactModel::modelForPublicKey(fresh_public_key());
    ContactModel::memoizeModel(other, key);
    EXPECT_EQ(ContactModel::modelForID(key), other);
    ContactModel::unmemoizeModelWithID(key);
    EXPECT_EQ(ContactModel::objectForID(key), nullptr);
    ContactModel::unmemoizeObjectWithID(key);  // absent: nothing changes
    EXPECT_EQ(ContactModel::objectForID(key), nullptr);
}

TEST(MemoizedModel, EachClassHasItsOwnTable)
{
    auto message = MessageModel::model();
    EXPECT_EQ(MessageModel::modelForID(message->id()), message);
    EXPECT_EQ(ContactModel::modelForID(message->id()), nullptr);
}
