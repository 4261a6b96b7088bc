// Keeps the support library non-empty until its helpers land.
namespace tarnwick::testing {}
