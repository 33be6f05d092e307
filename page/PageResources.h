#pragma once

// Makes the page's files available under /orvo/page/... in the process's
// GResource table. Safe to call more than once and from any thread.
void OrvoPageResourcesRegister();
