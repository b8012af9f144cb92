#pragma once

#include <QIcon>

// The icon with the given resource number (128: the program's icon).
QIcon LoadProgramIcon(int id);
