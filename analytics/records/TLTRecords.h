// The analytics SDK's wire records, one class per Thrift struct (TLT and the
// struct name), with the field ids, names and types of the records' schema
// (TallyRecords.thrift). The family's rules are in TLTBase.h.
//
//   TLTUALogEntry  the upload body of one envelope
//   TLTResponse    the statistics service's answer to one upload (accepted
//                  when resp_code is 1)
//   TLTImprint     properties the service hands to the client, sent back in
//                  the log entry; TLTImprintValue one property
//   TLTControlPolicy, TLTLatent  the client's back-off policy
//   TLTAppInfo, TLTDeviceInfo (with TLTResolution), TLTMiscInfo,
//   TLTClientStats, TLTActiveUser, TLTActivateMsg, TLTIdTracking (with
//   TLTIdSnapshot and TLTIdJournal)  the application, device and identifiers
//   TLTSession (TLTPage, TLTLocation, TLTTraffic), TLTInstantMsg (TLTEvent
//   with TLTPropertyValue, TLTError)  what the user did
//   TLEnvelope     the sealed envelope around one compressed log entry: the
//                  content of an envelope file and the body of its upload
//
// The last column of a field list says whether `validate` requires it.
#pragma once

#include "analytics/records/TLTBase.h"
#include "analytics/records/TLTRecordMacros.h"

namespace analytics {

// ---- The top of the tree: control policy, imprint, response.

#define TLT_LATENT_FIELDS(X)                 \
    X(1, latency, Latency, I32, void, true) \
    X(2, interval, Interval, I64, void, true)
// A record is built from two parts: a list macro that applies X once to each field, and a
// TLT_RECORD line that pairs the class with its Thrift struct name and hands it that list. A row
// gives the field id, the name in plain and capitalised form, the wire type, the record class that
// a STRUCT, LIST or MAP field carries (void for the rest) and whether it is required. Carried
// classes come first, as TLTLatent does before TLTControlPolicy. Thrift matches fields by id, so
// keep ids as they are when adding or moving rows; TLTDeviceInfo goes from 10 to 12.
TLT_RECORD(TLTLatent, "Latent", TLT_LATENT_FIELDS)

#define TLT_CONTROL_POLICY_FIELDS(X) X(1, latent, Latent, STRUCT, TLTLatent, false)
TLT_RECORD(TLTControlPolicy, "ControlPolicy", TLT_CONTROL_POLICY_FIELDS)

#define TLT_IMPRINT_VALUE_FIELDS(X)            \
    X(1, value, Value, STRING, void, false) \
    X(2, ts, Ts, I64, void, true)           \
    X(3, guid, Guid, STRING, void, true)
TLT_RECORD(TLTImprintValue, "ImprintValue", TLT_IMPRINT_VALUE_FIELDS)

#define TLT_IMPRINT_FIELDS(X)                                \
    X(1, property, Property, MAP, TLTImprintValue, true) \
    X(2, version, Version, I32, void, true)              \
    X(3, checksum, Checksum, STRING, void, true)
TLT_RECORD(TLTImprint, "Imprint", TLT_IMPRINT_FIELDS)

#define TLT_RESPONSE_FIELDS(X)                       \
    X(1, resp_code, Resp_code, I32, void, true) \
    X(2, msg, Msg, STRING, void, false)         \
    X(3, imprint, Imprint, STRUCT, TLTImprint, false)
TLT_RECORD(TLTResponse, "Response", TLT_RESPONSE_FIELDS)

// ---- The application, the device and the identifiers.

#define TLT_APP_INFO_FIELDS(X)                                 \
    X(1, key, Key, STRING, void, true)                     \
    X(2, version, Version, STRING, void, false)            \
    X(3, version_index, Version_index, I32, void, false)   \
    X(4, package_name, Package_name, STRING, void, false)  \
    X(5, sdk_type, Sdk_type, ENUM, void, true)             \
    X(6, sdk_version, Sdk_version, STRING, void, true)     \
    X(7, channel, Channel, STRING, void, true)             \
    X(8, wrapper_type, Wrapper_type, STRING, void, false)  \
    X(9, wrapper_version, Wrapper_version, STRING, void, false) \
    X(10, vertical_type, Vertical_type, I32, void, false)
TLT_RECORD(TLTAppInfo, "AppInfo", TLT_APP_INFO_FIELDS)

#define TLT_RESOLUTION_FIELDS(X)           \
    X(1, height, Height, I32, void, true) \
    X(2, width, Width, I32, void, true)
TLT_RECORD(TLTResolution, "Resolution", TLT_RESOLUTION_FIELDS)

#define TLT_DEVICE_INFO_FIELDS(X)                                          \
    X(1, device_id, Device_id, STRING, void, false)                    \
    X(2, idmd5, Idmd5, STRING, void, false)                            \
    X(3, mac_address, Mac_address, STRING, void, false)                \
    X(4, slot_udid, Slot_udid, STRING, void, false)                    \
    X(5, model, Model, STRING, void, false)                            \
    X(6, cpu, Cpu, STRING, void, false)                                \
    X(7, os, Os, STRING, void, false)                                  \
    X(8, os_version, Os_version, STRING, void, false)                  \
    X(9, resolution, Resolution, STRUCT, TLTResolution, false)         \
    X(10, is_jailbroken, Is_jailbroken, BOOL, void, false)             \
    X(12, device_board, Device_board, STRING, void, false)             \
    X(13, device_brand, Device_brand, STRING, void, false)             \
    X(14, device_manutime, Device_manutime, I64, void, false)          \
    X(15, device_manufacturer, Device_manufacturer, STRING, void, false) \
    X(16, device_manuid, Device_manuid, STRING, void, false)           \
    X(17, device_name, Device_name, STRING, void, false)
TLT_RECORD(TLTDeviceInfo, "DeviceInfo", TLT_DEVICE_INFO_FIELDS)

#define TLT_MISC_INFO_FIELDS(X)                                    \
    X(1, time_zone, Time_zone, I32, void, false)               \
    X(2, language, Language, STRING, void, false)              \
    X(3, country, Country, STRING, void, false)                \
    X(4, latitude, Latitude, DOUBLE, void, false)              \
    X(5, longitude, Longitude, DOUBLE, void, false)            \
    X(6, carrier, Carrier, STRING, void, false)                \
    X(7, latency, Latency, I32, void, false)                   \
    X(8, display_name, Display_name, STRING, void, false)      \
    X(9, access_type, Access_type, ENUM, void, false)          \
    X(10, access_subtype, Access_subtype, STRING, void, false)
TLT_RECORD(TLTMiscInfo, "MiscInfo", TLT_MISC_INFO_FIELDS)

#define TLT_CLIENT_STATS_FIELDS(X)                                         \
    X(1, successful_requests, Successful_requests, I32, void, true)    \
    X(2, failed_requests, Failed_requests, I32, void, true)            \
    X(3, last_request_spent_ms, Last_request_spent_ms, I32, void, false)
TLT_RECORD(TLTClientStats, "ClientStats", TLT_CLIENT_STATS_FIELDS)

#define TLT_ACTIVE_USER_FIELDS(X)                 \
    X(1, provider, Provider, STRING, void, true) \
    X(2, puid, Puid, STRING, void, true)
TLT_RECORD(TLTActiveUser, "ActiveUser", TLT_ACTIVE_USER_FIELDS)

#define TLT_ACTIVATE_MSG_FIELDS(X) X(1, ts, Ts, I64, void, true)
TLT_RECORD(TLTActivateMsg, "ActivateMsg", TLT_ACTIVATE_MSG_FIELDS)

#define TLT_ID_SNAPSHOT_FIELDS(X)                 \
    X(1, identity, Identity, STRING, void, true) \
    X(2, ts, Ts, I64, void, true)                \
    X(3, version, Version, I32, void, true)
TLT_RECORD(TLTIdSnapshot, "IdSnapshot", TLT_ID_SNAPSHOT_FIELDS)

#define TLT_ID_JOURNAL_FIELDS(X)                  \
    X(1, domain, Domain, STRING, void, true)     \
    X(2, old_id, Old_id, STRING, void, false)    \
    X(3, new_id, New_id, STRING, void, true)     \
    X(4, ts, Ts, I64, void, true)
TLT_RECORD(TLTIdJournal, "IdJournal", TLT_ID_JOURNAL_FIELDS)

#define TLT_ID_TRACKING_FIELDS(X)                              \
    X(1, snapshots, Snapshots, MAP, TLTIdSnapshot, true)   \
    X(2, journals, Journals, LIST, TLTIdJournal, false)    \
    X(3, checksum, Checksum, STRING, void, false)
TLT_RECORD(TLTIdTracking, "IdTracking", TLT_ID_TRACKING_FIELDS)

// ---- Sessions and messages.

#define TLT_PAGE_FIELDS(X)                          \
    X(1, page_name, Page_name, STRING, void, true) \
    X(2, duration, Duration, I64, void, true)
TLT_RECORD(TLTPage, "Page", TLT_PAGE_FIELDS)

#define TLT_LOCATION_FIELDS(X)          \
    X(1, lat, Lat, DOUBLE, void, true) \
    X(2, lng, Lng, DOUBLE, void, true) \
    X(3, ts, Ts, I64, void, true)
TLT_RECORD(TLTLocation, "Location", TLT_LOCATION_FIELDS)

#define TLT_TRAFFIC_FIELDS(X)                                  \
    X(1, upload_traffic, Upload_traffic, I32, void, true)  \
    X(2, download_traffic, Download_traffic, I32, void, true)
TLT_RECORD(TLTTraffic, "Traffic", TLT_TRAFFIC_FIELDS)

#define TLT_SESSION_FIELDS(X)                                   \
    X(1, id, Id, STRING, void, true)                        \
    X(2, start_time, Start_time, I64, void, true)           \
    X(3, end_time, End_time, I64, void, true)               \
    X(4, duration, Duration, I64, void, true)               \
    X(5, pages, Pages, LIST, TLTPage, false)                \
    X(6, locations, Locations, LIST, TLTLocation, false)    \
    X(7, traffic, Traffic, STRUCT, TLTTraffic, false)
TLT_RECORD(TLTSession, "Session", TLT_SESSION_FIELDS)

#define TLT_PROPERTY_VALUE_FIELDS(X)                        \
    X(1, string_value, String_value, STRING, void, false) \
    X(2, long_value, Long_value, I64, void, false)
TLT_RECORD(TLTPropertyValue, "PropertyValue", TLT_PROPERTY_VALUE_FIELDS)

#define TLT_EVENT_FIELDS(X)                                        \
    X(1, name, Name, STRING, void, true)                       \
    X(2, properties, Properties, MAP, TLTPropertyValue, true)  \
    X(3, duration, Duration, I64, void, false)                 \
    X(4, acc, Acc, I32, void, false)                           \
    X(5, ts, Ts, I64, void, true)
TLT_RECORD(TLTEvent, "Event", TLT_EVENT_FIELDS)

#define TLT_ERROR_FIELDS(X)                     \
    X(1, ts, Ts, I64, void, true)           \
    X(2, context, Context, STRING, void, true) \
    X(3, source, Source, ENUM, void, false)
TLT_RECORD(TLTError, "Error", TLT_ERROR_FIELDS)

#define TLT_INSTANT_MSG_FIELDS(X)                          \
    X(1, id, Id, STRING, void, true)                   \
    X(2, errors, Errors, LIST, TLTError, false)        \
    X(3, events, Events, LIST, TLTEvent, false)        \
    X(4, game_events, Game_events, LIST, TLTEvent, false)
TLT_RECORD(TLTInstantMsg, "InstantMsg", TLT_INSTANT_MSG_FIELDS)

// ---- The log entry.

#define TLT_UA_LOG_ENTRY_FIELDS(X)                                          \
    X(1, client_stats, Client_stats, STRUCT, TLTClientStats, true)      \
    X(2, app_info, App_info, STRUCT, TLTAppInfo, true)                  \
    X(3, device_info, Device_info, STRUCT, TLTDeviceInfo, true)         \
    X(4, misc_info, Misc_info, STRUCT, TLTMiscInfo, true)               \
    X(5, activate_msg, Activate_msg, STRUCT, TLTActivateMsg, false)     \
    X(6, instant_msgs, Instant_msgs, LIST, TLTInstantMsg, false)        \
    X(7, sessions, Sessions, LIST, TLTSession, false)                   \
    X(8, imprint, Imprint, STRUCT, TLTImprint, false)                   \
    X(9, id_tracking, Id_tracking, STRUCT, TLTIdTracking, false)        \
    X(10, active_user, Active_user, STRUCT, TLTActiveUser, false)       \
    X(11, control_policy, Control_policy, STRUCT, TLTControlPolicy, false)
TLT_RECORD(TLTUALogEntry, "UALogEntry", TLT_UA_LOG_ENTRY_FIELDS)

// ---- The envelope (TallyEnvelope seals it). The entity is the compressed,
// possibly enciphered, log entry; codex says whether it is enciphered (1) or
// not (0). Its text form shows the entity's bytes as the platform prints data.

#define TLT_ENVELOPE_FIELDS(X)                         \
    X(1, version, Version, STRING, void, true)         \
    X(2, address, Address, STRING, void, true)         \
    X(3, signature, Signature, STRING, void, true)     \
    X(4, serial_num, Serial_num, I32, void, true)      \
    X(5, ts_secs, Ts_secs, I32, void, true)            \
    X(6, length, Length, I32, void, true)              \
    X(7, entity, Entity, BINARY, void, true)           \
    X(8, guid, Guid, STRING, void, true)               \
    X(9, checksum, Checksum, STRING, void, true)       \
    X(10, codex, Codex, I32, void, false)
TLT_RECORD(TLEnvelope, "TLEnvelope", TLT_ENVELOPE_FIELDS)

}  // namespace analytics
