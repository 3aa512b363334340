#pragma once

// The whole push library in one include. Each header holds one concept and can be included on
// its own; NorvoPush::Core provides everything here except KeychainPushKeyStore and
// PushRegistrationStore, which are in NorvoPush::Keychain.

#include "norvo/push/action_request.hpp"
#include "norvo/push/category.hpp"
#include "norvo/push/content_coding.hpp"
#include "norvo/push/crypto.hpp"
#include "norvo/push/decryptor.hpp"
#include "norvo/push/device.hpp"
#include "norvo/push/envelope.hpp"
#include "norvo/push/in_memory_key_store.hpp"
#include "norvo/push/key_store.hpp"
#include "norvo/push/keychain_key_store.hpp"
#include "norvo/push/message.hpp"
#include "norvo/push/notification_content.hpp"
#include "norvo/push/open_error.hpp"
#include "norvo/push/origin.hpp"
#include "norvo/push/p256_key.hpp"
#include "norvo/push/payload.hpp"
#include "norvo/push/push_registration.hpp"
#include "norvo/push/push_registration_store.hpp"
#include "norvo/push/push_subscription.hpp"
#include "norvo/push/route.hpp"
#include "norvo/push/thread_id.hpp"
#include "norvo/push/vapid_authorizer.hpp"
#include "norvo/push/vapid_key.hpp"
#include "norvo/push/version.hpp"
#include "norvo/push/web_push_encryption.hpp"
#include "norvo/push/web_push_receiver.hpp"
