#include "http/response_writer.hpp"

namespace http {

Headers& ResponseWriterWrapper::Header() { return inner_->Header(); }
void ResponseWriterWrapper::WriteHeader(int status) { inner_->WriteHeader(status); }
void ResponseWriterWrapper::WriteHeaderNow() { inner_->WriteHeaderNow(); }
core::Error ResponseWriterWrapper::Write(std::string_view data) { return inner_->Write(data); }
core::Error ResponseWriterWrapper::Flush() { return inner_->Flush(); }
int ResponseWriterWrapper::Status() const { return inner_->Status(); }
std::int64_t ResponseWriterWrapper::Size() const { return inner_->Size(); }
bool ResponseWriterWrapper::Written() const { return inner_->Written(); }
bool ResponseWriterWrapper::ClientGone() const { return inner_->ClientGone(); }

}  // namespace http
