#pragma once
// The queue's two ends by name only (channel.hpp holds them, with Asio): a header that passes an
// end along, without sending or receiving, includes this one and stays free of Asio.
namespace marlevon::core {

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

}  // namespace marlevon::core
