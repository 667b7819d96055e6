/*
 * Handler dispatch over the call shapes of CommandHandler.  The shape with
 * N values is reached through a table indexed by N, built at compile time.
 */
#include "tolvik/dispatch.h"

#include <array>

namespace {

template <size_t... I>
void CallCnx(const CommandHandler &handler, NRVManage::Cnx *cnx,
             const std::vector<Argument> &children, std::index_sequence<I...>)
{
   std::get<sizeof...(I)>(handler.function)(cnx, children[I].EffectiveValue()...);
}

template <size_t... I>
void CallStandalone(const CommandHandler &handler, const std::vector<Argument> &children,
                    std::index_sequence<I...>)
{
   std::get<HandlerStandaloneBase + sizeof...(I)>(handler.function)(
      children[I].EffectiveValue()...);
}

template <size_t N>
void CnxN(const CommandHandler &handler, NRVManage::Cnx *cnx,
          const std::vector<Argument> &children)
{
   CallCnx(handler, cnx, children, std::make_index_sequence<N>{});
}

template <size_t N>
void StandaloneN(const CommandHandler &handler, NRVManage::Cnx *,
                 const std::vector<Argument> &children)
{
   CallStandalone(handler, children, std::make_index_sequence<N>{});
}

using Caller = void (*)(const CommandHandler &, NRVManage::Cnx *, const std::vector<Argument> &);

template <size_t... N>
constexpr std::array<Caller, sizeof...(N)> CnxCallers(std::index_sequence<N...>)
{
   return {&CnxN<N>...};
}

template <size_t... N>
constexpr std::array<Caller, sizeof...(N)> StandaloneCallers(std::index_sequence<N...>)
{
   return {&StandaloneN<N>...};
}

constexpr size_t MaxValues = 9;
constexpr auto gCnxCallers = CnxCallers(std::make_index_sequence<MaxValues + 1>{});
constexpr auto gStandaloneCallers = StandaloneCallers(std::make_index_sequence<MaxValues + 1>{});

void Dispatch(const std::array<Caller, MaxValues + 1> &callers, size_t base,
              const CommandHandler &handler, NRVManage::Cnx *cnx,
              const std::vector<Argument> &children)
{
   if (handler.count < 0 || handler.count > (int32_t)MaxValues) {
      return;
   }
   size_t count = (size_t)handler.count;
   if (handler.alternative() != base + count || children.size() < count) {
      throw TolvikError<ErrorKind::Index>();
   }
   callers[count](handler, cnx, children);
}

} // namespace

void DispatchCommand(const CommandHandler &handler, NRVManage::Cnx *cnx,
                     const std::vector<Argument> &children)
{
   Dispatch(gCnxCallers, 0, handler, cnx, children);
}

void DispatchParserHandler(const CommandHandler &handler, const std::vector<Argument> &children)
{
   Dispatch(gStandaloneCallers, HandlerStandaloneBase, handler, nullptr, children);
}

void CallParserLevelHandler(const CommandHandler &handler, CommandParser *parser)
{
   if (handler.alternative() != HandlerParser) {
      throw TolvikError<ErrorKind::Index>();
   }
   std::get<HandlerParser>(handler.function)(parser);
}
