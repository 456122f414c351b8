#pragma once
// Where replies go, whichever front end received the command: the TCP server answers on the
// connection (with the ">" terminator), the HTTP front end puts the text into its response. A timed
// scan's result goes later to the connection that started it (a ResultTarget), when there is one.

#include <memory>
#include <string>

// A peer that a timed scan's result can be pushed to after its command was answered.
class ResultTarget {
 public:
  virtual ~ResultTarget() = default;
  // Sends `text` as a reply; false when the peer is gone (the result is then lost, without notice).
  virtual bool push(const std::string& text) = 0;
};

// The answer to one command.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Sends `text` as the command's reply. Once per command.
  virtual void reply(const std::string& text) = 0;
  // Holds back every push to this peer until reply() (a start whose timed result may be ready before
  // its acknowledgement is sent). Not needed where nothing is pushed.
  virtual void hold() {}
  // The peer a timed result of this command's scan is pushed to; null where there is none (HTTP: the
  // connection ends with its response).
  virtual std::shared_ptr<ResultTarget> push_target() { return nullptr; }
};

// A reply kept as text (the HTTP front end, the console, tests).
class TextReply : public ReplySink {
 public:
  void reply(const std::string& text) override { text_ = text; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};
