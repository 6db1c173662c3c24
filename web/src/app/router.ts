import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router';
import { useAuthStore } from './stores/auth';

export const SIGNED_OUT_ROUTES = ['/sign-in', '/register', '/server-setup'];

// The route pages live in one lazily loaded chunk; the root view never renders them.
const page = () => import('./pages/RoutePage.vue');

const paths = ['/server-setup', '/sign-in', '/register', '/home', '/plan', '/settings', '/help', '/regions', '/notifications', '/chat'];

const routes: RouteRecordRaw[] = [
  { path: '/', redirect: '/home' },
  ...paths.map((path) => ({ path, component: page })),
];

export function createAppRouter() {
  const router = createRouter({ history: createWebHashHistory(), routes });
  router.beforeEach((to) => {
    const auth = useAuthStore();
    if (auth.token === null && !SIGNED_OUT_ROUTES.includes(to.path)) return '/sign-in';
    if (auth.token !== null && (to.path === '/sign-in' || to.path === '/register')) return '/home';
    return true;
  });
  return router;
}
